#include "frontend/worker.hpp"

#include <QEventLoop>
#include <QMetaObject>
#include <exception>
#include <thread>

namespace frontend {

void runinbackground(const std::function<void()>& job)
{
    QEventLoop loop;
    std::exception_ptr failed;
    std::thread worker([&] {
        try {
            job();
        } catch (...) {
            failed = std::current_exception();
        }
        // A posted call: delivered by the loop below even if it was posted
        // before exec() started.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // exec() also returns early when the application quits: wait for the job.
    worker.join();
    if (failed)
        std::rethrow_exception(failed);
}

void runinline(const std::function<void()>& job) { job(); }

}  // namespace frontend
