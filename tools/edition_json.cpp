// edition-json PROGRAM: writes on stdout the description of an edition
// (frontend/edition.hpp) as JSON, for the web page, which lays out the same
// window from it instead of a copy of its own. PROGRAM: file-patcher or
// builtin-patcher.
//
// What a field of the description is called in C++ it is called here; the
// enumerations are written as their enumerators' names.
#include <QString>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output.hpp"
#include "frontend/edition.hpp"
#include "frontend/json_text.hpp"
#include "frontend/keys.hpp"
#include "frontend/playways.hpp"
#include "frontend/progresswindow.hpp"
#include "frontend/toolkit.hpp"

namespace {

// Both overloads below end here, so the escaping is left to json_quoted alone. The result goes
// into the JSON as it stands, and the callers add no quotation marks of their own.
std::string quoted(std::string_view text) { return frontend::json_quoted(text); }

// A literal converts to string_view and, where Qt allows it, to QString too, so without this exact
// match such a call could be ambiguous. The explicit string_view picks the overload above instead
// of calling this one again. text must not be null, since its length is found by looking for the
// terminating zero.
std::string quoted(const char* text) { return quoted(std::string_view(text)); }
// toStdString gives UTF-8. The temporary string lives until the full expression ends, so the view
// stays valid while the result is being built.
std::string quoted(const QString& text) { return quoted(std::string_view(text.toStdString())); }

// std::to_string would turn a bool into 1 or 0, which JSON reads as a number.
std::string truth(bool b) { return b ? "true" : "false"; }

// An array of two numbers, x first: QPoint(3, 4) becomes [3,4].
std::string point(const QPoint& p) { return "[" + std::to_string(p.x()) + "," + std::to_string(p.y()) + "]"; }

// The strings are what the reader of the JSON compares with, so renaming an enumerator means
// changing its string here and the reader as well. The switch has no default, which lets a
// compiler warn about an enumerator without a case.
const char* kind_name(frontend::widget_kind k) {
    switch (k) {
        case frontend::widget_kind::picture:
            return "picture";
        case frontend::widget_kind::label:
            return "label";
        case frontend::widget_kind::field:
            return "field";
        case frontend::widget_kind::button:
            return "button";
        case frontend::widget_kind::picture_link:
            return "picture_link";
        case frontend::widget_kind::text_link:
            return "text_link";
        case frontend::widget_kind::catalogue_label:
            return "catalogue_label";
    }
    // Reached by a value without a case above; the widget would then be written with "kind":"".
    return "";
}

// Called by widget() for fields: it tells which of the four paths the field stands for.
const char* selection_name(frontend::selection s) {
    switch (s) {
        case frontend::selection::patchpath:
            return "patchpath";
        case frontend::selection::gamepath:
            return "gamepath";
        case frontend::selection::dlcpath:
            return "dlcpath";
        case frontend::selection::applypath:
            return "applypath";
    }
    return "";
}

// Called by widget() for buttons. A button without an action is written as "none", so the member
// is there for it too.
const char* handler_name(frontend::handler h) {
    switch (h) {
        case frontend::handler::none:
            return "none";
        case frontend::handler::explorepatch:
            return "explorepatch";
        case frontend::handler::exploregame:
            return "exploregame";
        case frontend::handler::exploredlc:
            return "exploredlc";
        case frontend::handler::exploreoutput:
            return "exploreoutput";
        case frontend::handler::applypatch:
            return "applypatch";
        case frontend::handler::credits:
            return "credits";
    }
    return "";
}

// Serves the error, success and notice windows alike. The raw strings hold the JSON punctuation,
// and the icon goes through quoted because it is text; ok is the [x,y] pair made by point().
std::string popup(const frontend::popup_spec& p) {
    return R"({"width":)" + std::to_string(p.width) + R"(,"height":)" + std::to_string(p.height) + R"(,"icon":)" +
           quoted(p.icon) + R"(,"ok":)" + point(p.ok) + "}";
}

// Gives an array of [label, pattern] pairs rather than an object, so the order of the list is kept
// and two filters may share a label. An empty list gives [].
std::string filters(const frontend::filter_list& list) {
    std::string out = "[";
    for (const auto& [label, pattern] : list) {
        // out starts as the lone bracket, so a size above 1 means that an entry is already there
        // and a comma is due.
        if (out.size() > 1) out += ",";
        out += "[" + quoted(label) + "," + quoted(pattern) + "]";
    }
    return out + "]";
}

// The files of a target's pieces in the "patches" folder.
std::string pieces(engine::target t) {
    const engine::piece_names n = engine::piece_files(t);
    // The reader tells the three names apart by their position: the patch, then the head, then the
    // foot.
    return "[" + quoted(n.romfs_patch) + "," + quoted(n.head) + "," + quoted(n.foot) + "]";
}

// For each key a refusal or a failure of target t can give, the key a
// catalogue without it falls back on.
std::string fallback_map(engine::target t) {
    // These three keys go in whichever target is asked for; the two loops below add the ones that
    // depend on t.
    std::vector<const char*> keys = {"dlccancelled", frontend::patch_key(engine::patch_verdict::damaged),
                                     frontend::patch_key(engine::patch_verdict::other_key)};
    // The verdicts are listed by hand: one added to the engine has to be added here too, or its
    // key stays out of the map unless another entry gives the same key.
    for (const engine::verdict v :
         {engine::verdict::not_a_dump, engine::verdict::encrypted_cia, engine::verdict::update, engine::verdict::dlc,
          engine::verdict::game, engine::verdict::seed, engine::verdict::encrypted, engine::verdict::bad_decryption,
          engine::verdict::damaged, engine::verdict::other_version})
        keys.push_back(frontend::rejection_key(v, t));
    // The faults are a hand-written list as well, with the same care needed when the engine gains
    // one.
    for (const engine::fault f : {engine::fault::other, engine::fault::disk_full, engine::fault::read_only,
                                  engine::fault::too_large, engine::fault::broken_patch})
        keys.push_back(frontend::output_key(f, t));
    std::string out = "{";
    for (const char* key : keys) {
        // Different verdicts or faults may share a key, and an object should not name a member
        // twice. The search is for the whole "key":"fallback" text, quotation marks included, so a
        // key that is merely the tail of a longer one does not count as present. It relies on
        // fallback_key giving the same answer for the same key and target.
        const std::string member = quoted(key) + ":" + quoted(frontend::fallback_key(key, t));
        if (out.find(member) != std::string::npos) continue;
        if (out.size() > 1) out += ",";
        out += member;
    }
    return out + "}";
}

// The first four members are written for any widget; the rest depend on its kind or on having a
// value. A reader must therefore take a missing url or name as empty, and look for field and chars
// on fields, action and enabled on buttons.
std::string widget(const frontend::widget_spec& w) {
    std::string out = R"({"kind":)" + quoted(kind_name(w.kind)) + R"(,"x":)" + std::to_string(w.x) + R"(,"y":)" +
                      std::to_string(w.y) + R"(,"text":)" + quoted(w.text);
    if (w.kind == frontend::widget_kind::field)
        out += R"(,"field":)" + quoted(selection_name(w.field)) + R"(,"chars":)" + std::to_string(w.chars);
    if (w.kind == frontend::widget_kind::button)
        out += R"(,"action":)" + quoted(handler_name(w.action)) + R"(,"enabled":)" + truth(w.enabled);
    if (!w.url.isEmpty()) out += R"(,"url":)" + quoted(w.url);
    if (!w.name.isEmpty()) out += R"(,"name":)" + quoted(w.name);
    return out + "}";
}

std::string describe(const frontend::edition& e) {
    std::string out = "{\n";
    // value is inserted as it stands, so it must be JSON already: texts pass through quoted, flags
    // through truth. A comma follows unless last is set, which the final call has to do because
    // JSON allows no trailing comma.
    auto member = [&out](const char* name, const std::string& value, bool last = false) {
        out += "  " + quoted(name) + ": " + value + (last ? "\n" : ",\n");
    };
    member("program", quoted(e.program));
    member("width", std::to_string(e.width));
    member("height", std::to_string(e.height));
    // Two-way choice: any kind other than classic is written as "themed". A third enumerator would
    // need its own name here; the same goes for format and source below.
    member("buttons", quoted(e.buttons == frontend::button_kind::classic ? "classic" : "themed"));
    member("catalogue", quoted(e.catalogue));
    member("format", quoted(e.format == frontend::catalogue_format::sectioned ? "sectioned" : "json"));
    member("names_at_startup", truth(e.names_at_startup));
    member("error", popup(e.error));
    member("success", popup(e.success));
    member("credits", R"({"width":)" + std::to_string(e.credits.width) + R"(,"height":)" +
                          std::to_string(e.credits.height) + R"(,"at_main_place":)" + truth(e.credits.at_main_place) +
                          R"(,"ok":)" + point(e.credits.ok) + "}");
    member("patch_title", quoted(e.patch_title));
    member("game_title", quoted(e.game_title));
    member("dlc_title", quoted(e.dlc_title));
    member("output_title", quoted(e.output_title));
    member("patch_filters", filters(e.patch_filters));
    member("game_filters", filters(e.game_filters));
    member("dlc_filters", filters(e.dlc_filters));
    member("cancelled_output_closes", truth(e.cancelled_output_closes));
    member("has_patch_row", truth(e.has_patch_row));
    member("source", quoted(e.source == frontend::piece_origin::folder ? "folder" : "patch_file"));
    // Written for the folder origin alone, so a reader has to look at source before it asks for
    // pieces.
    if (e.source == frontend::piece_origin::folder)
        member("pieces",
               R"({"game":)" + pieces(engine::target::game) + R"(,"dlc":)" + pieces(engine::target::dlc) + "}");
    member("game_digest", quoted(e.game_digest));
    member("dlc_digest", quoted(e.dlc_digest));
    // What the toolkit sizes: the font's pixel size and a button's padding
    // each side of its text.
    member("font_pixels", std::to_string(frontend::program_font_pixels));
    member("button_padding", std::to_string(frontend::text_button::padding));
    member("fallback_keys",
           R"({"game":)" + fallback_map(engine::target::game) + R"(,"dlc":)" + fallback_map(engine::target::dlc) + "}");
    // The progress window's texts, by the engine's stages.
    const frontend::edition_texts& t = e.texts;
    // The texts come from stage_text, not straight from the fields of t, so the page gets the same
    // answer as other callers of that function.
    member("stage_texts", R"({"digest":)" + quoted(frontend::stage_text(t, engine::stage::digest)) + R"(,"apply":)" +
                              quoted(frontend::stage_text(t, engine::stage::apply)) + R"(,"verify":)" +
                              quoted(frontend::stage_text(t, engine::stage::verify)) + "}");
    // The edition's own fixed texts, and what the dumps it takes say of
    // themselves.
    member("notice", popup(e.notice));
    member("texts", R"({"error_title":)" + quoted(t.error_title) + R"(,"success_title":)" + quoted(t.success_title) +
                        R"(,"notice_title":)" + quoted(t.notice_title) + R"(,"credits_title":)" +
                        quoted(t.credits_title) + R"(,"ok":)" + quoted(t.ok) + R"(,"cancel":)" + quoted(t.cancel) +
                        R"(,"game_caption":)" + quoted(t.game_caption) + R"(,"dlc_caption":)" + quoted(t.dlc_caption) +
                        R"(,"no_browser":)" + quoted(t.no_browser) + "}");
    // The two optional values show their absence differently: a missing title id becomes an empty
    // string, a missing version becomes null, which keeps it apart from version 0.
    auto identity = [](const frontend::dump_identity& d) {
        // Sixteen hexadecimal digits and the terminating zero. It starts out empty, and stays so
        // when there is no title id.
        char id[17] = "";
        // Padded with zeros to 16 capital digits: 0x4000 gives 0000000000004000. It is written as
        // a string because a JavaScript number holds integers exactly only up to 2^53, less than
        // 64 bits can need.
        if (d.title_id) std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(*d.title_id));
        return R"({"title_id":)" + quoted(QString::fromLatin1(id)) + R"(,"version":)" +
               (d.version ? std::to_string(*d.version) : std::string("null")) + R"(,"product_code":)" +
               quoted(QString::fromStdString(d.product_code)) + "}";
    };
    // The question before writing into a card's root or an emulator's
    // folder, and the success texts of its folder form: for each text its
    // catalogue key and the edition's own.
    auto keyed = [](const frontend::keyed_text& k) { return "[" + quoted(k.key) + "," + quoted(k.fallback) + "]"; };
    // Builds the texts for one place: cia and form are two choices with a label and a note each,
    // and each text is the [key, fallback] pair made by keyed.
    auto ways = [&](frontend::play_place place) {
        const frontend::way_texts w = frontend::way_texts_for(t, place);
        return R"({"question":)" + keyed(w.question) + R"(,"cia":{"label":)" + keyed(w.cia_label) + R"(,"note":)" +
               keyed(w.cia_note) + R"(},"form":{"label":)" + keyed(w.form_label) + R"(,"note":)" + keyed(w.form_note) +
               R"(},"done":)" + keyed(w.done) + R"(,"dlc_done":)" + keyed(w.dlc_done) + "}";
    };
    member("ways", R"({"title":)" + quoted(t.way_title) + R"(,"cancel":)" + quoted(t.way_cancel) + R"(,"card_root":)" +
                       ways(frontend::play_place::card_root) + R"(,"emulator":)" +
                       ways(frontend::play_place::emulator) + "}");
    member("game_dump", identity(e.game_dump));
    member("dlc_dump", identity(e.dlc_dump));
    // The widgets keep the edition's order, one to a line. With none, the result is a bracket pair
    // with a line break inside, which is still valid JSON.
    std::string list = "[";
    for (const frontend::widget_spec& w : e.widgets) {
        if (list.size() > 1) list += ",";
        list += "\n    " + widget(w);
    }
    // The last member, hence the true; a new member belongs before this call.
    member("widgets", list + "\n  ]", true);
    return out + "}\n";
}

}  // namespace

// No Qt application object is made here, so building an edition must not need one. The status is 0
// when the text was written, 1 when writing failed and 2 for wrong usage.
int main(int argc, char** argv) {
    // With any other number of arguments program is empty, matches neither name and ends in the
    // usage message.
    const std::string_view program = argc == 2 ? argv[1] : "";
    const frontend::edition* e = nullptr;
    if (program == "file-patcher") e = &frontend::file_patcher();
    if (program == "builtin-patcher") e = &frontend::builtin_patcher();
    if (!e) {
        std::fputs("usage: edition-json file-patcher|builtin-patcher\n", stderr);
        return 2;
    }
    const std::string text = describe(*e);
    // stdout is buffered, so a full disk or a closed pipe may not show until the flush; both
    // results count. On failure a part of the text may already have gone out.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
