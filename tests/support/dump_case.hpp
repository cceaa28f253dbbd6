// The fixture of the tests that read dumps from files: a temporary folder
// and a writer of the bytes under test into it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tempfolder.hpp"

namespace test_support {

struct dump_case : ::testing::Test {
    temp_folder dir;
    int files = 0;

    // data as a new file of the folder, "dump<n>.bin" unless named; its path.
    std::string write(const bytes& data, const std::string& name = {}) {
        const std::string path = dir.file(name.empty() ? "dump" + std::to_string(files++) + ".bin" : name);
        write_file(path, data);
        return path;
    }
};

}  // namespace test_support
