// Report databases saved as XML text, proven whole before anyone reads, moves or shows them:
// KLayout's report writer, like its layout writer, returns normally after its last writes failed.
#pragma once

#include "support/files.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace vantrel {

namespace detail {

inline bool xml_space(int byte) { return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n'; }

// The byte at `at`, or -1 past the end of the file (or when a read fails: `error()`).
inline int byte_at(BlockReader& file, off_t at) {
    const unsigned char* p = file.at(at, 1);
    return p ? *p : -1;
}

inline bool starts_with(BlockReader& file, off_t at, std::string_view text) {
    const unsigned char* p = file.at(at, text.size());
    return p && std::equal(text.begin(), text.end(), p);
}

// Where the first `text` at or after `at` ends, or -1.
inline off_t past(BlockReader& file, off_t at, std::string_view text) {
    std::string recent;
    for (int byte; (byte = byte_at(file, at)) >= 0;) {
        ++at;
        recent += static_cast<char>(byte);
        if (recent.size() > text.size()) recent.erase(0, 1);
        if (recent == text) return at;
    }
    return -1;
}

// Where the start tag whose name begins at `at` ends (past its ">", which may stand inside a
// quoted attribute value), or -1; `empty` when the tag closes its own element ("/>").
inline off_t past_start_tag(BlockReader& file, off_t at, bool& empty) {
    int quote = 0, last = 0;
    for (int byte; (byte = byte_at(file, at)) >= 0; ++at, last = byte) {
        if (quote) quote = byte == quote ? 0 : quote;
        else if (byte == '"' || byte == '\'') quote = byte;
        else if (byte == '>') {
            empty = last == '/';
            return at + 1;
        }
    }
    return -1;
}

inline bool starts_name(int byte) {
    static const std::string_view never(" \t\r\n/>?!<=\"'");
    return byte >= 0 && never.find(static_cast<char>(byte)) == std::string_view::npos;
}

// An XML report is whole when its tags, walked from the start, close its root element, and
// nothing but white space, comments and processing instructions follows: a cut anywhere leaves
// the root open or a tag short. Text before the root (lines a writer puts ahead of it) is passed
// over.
inline Flaw report_flaw(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return {"unreadable", errno};
    if (info.st_size == 0) return {"it is empty"};
    BlockReader file(fd, info.st_size);
    bool rooted = false;
    long depth = 0;
    for (off_t at = 0; at < info.st_size;) {
        int byte = byte_at(file, at++);
        if (byte < 0) break;
        bool after_root = rooted && depth == 0;
        if (byte != '<') {
            if (after_root && !xml_space(byte)) return {at_byte("data after its root element at byte %lld", at - 1)};
            continue;
        }
        int next = byte_at(file, at);
        bool tag = next == '/' || starts_name(next);
        if (!tag && next != '?' && next != '!') {
            if (rooted) return {at_byte("a broken tag at byte %lld", at - 1)};
            continue;
        }
        if (tag && after_root) return {at_byte("data after its root element at byte %lld", at - 1)};
        off_t end;
        if (next == '?') end = past(file, at, "?>");
        else if (starts_with(file, at, "!--")) end = past(file, at + 3, "-->");
        else if (starts_with(file, at, "![CDATA[")) end = past(file, at, "]]>");
        else if (next == '!') end = past(file, at, ">");
        else if (next == '/') {
            end = past(file, at, ">");
            if (--depth < 0) return {at_byte("an end tag without its start at byte %lld", at - 1)};
        } else {
            bool empty = false;
            end = past_start_tag(file, at, empty);
            rooted = true;
            if (!empty) ++depth;
        }
        if (end < 0) {
            if (file.error()) break;
            return {at_byte("it ends at byte %lld inside a tag", info.st_size)};
        }
        at = end;
    }
    if (file.error()) return {"unreadable", file.error()};
    if (!rooted) return {at_byte("it ends at byte %lld before its root element", info.st_size)};
    if (depth > 0) return {at_byte("it ends at byte %lld before the end of its root element", info.st_size)};
    return {};
}

// Thrown through a save that made no file: there is no report to show.
struct NothingWritten {};

}  // namespace detail

inline constexpr detail::FileKind report_file{"report", detail::report_flaw};

// Proves the report that a writer just made at `path` whole; raises naming it.
inline void check_report_file(py::handle path) {
    detail::raise_unproven(detail::prove(fs_bytes(path), false, report_file), path, report_file);
}

// A report saved by `save(path)` in place of `target`, as replace_layout_file replaces a layout
// file, flushed. False, with the target as it was, when `save` made no file.
template <class Save>
bool replace_report_file(py::handle target, Save&& save) {
    try {
        replace_layout_file(
            target, true,
            [&](py::str temp) {
                save(temp);
                struct stat made;
                if (lstat(fs_bytes(temp).c_str(), &made) != 0 && errno == ENOENT) throw detail::NothingWritten{};
            },
            report_file);
    } catch (const detail::NothingWritten&) {
        return false;
    }
    return true;
}

}  // namespace vantrel
