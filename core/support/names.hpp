// Interned names for attribute, global and keyword look-ups, and the cache of global look-ups.
//
// The contract: each shared library has one table of 1024 slots, keyed by the address of the
// name's text (a literal, nearly always) and checked by content, so a reused buffer still gets
// its own name. A name lives in the first free slot within 8 of its home slot and stays there for
// the life of the process; the slot also caches the name's last global look-up. A name that finds
// no slot within that window still works, through one shared overflow slot that caches nothing
// and is refilled at every use: correct, but slow. Such names are counted (`name_overflows`),
// and the binding layer's tests assert that none of the system's own names overflows. Interned
// strings are immortal in Python 3.12, so the table keeps them without owning a reference; the
// modules say they do not support several interpreters for that reason.
#pragma once

#include "support/errors.hpp"

#include <link.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vantrel {

namespace detail {

struct InternSlot {
    const char* key;
    PyObject* name;
    bool fixed;  // the key lies in a read-only image (a literal): its text cannot change
    // The last global found under this name: valid while that dict keeps its version.
    PyObject* dict;
    std::uint64_t version;
    PyObject* value;
};

inline constexpr std::size_t intern_slots = 1024;
inline constexpr std::size_t probe_window = 8;
inline std::array<InternSlot, intern_slots> intern_table{};
inline InternSlot overflow_slot{};
inline std::size_t name_overflows = 0;  // look-ups that found no slot in their window

inline PyObject* intern_new(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    throw_if_error(!name);
    return name;
}

inline bool same_text(PyObject* name, const char* text) {
    const char* data = PyUnicode_IS_COMPACT_ASCII(name) ? static_cast<const char*>(PyUnicode_DATA(name))
                                                        : PyUnicode_AsUTF8(name);
    return data && std::strcmp(data, text) == 0;
}

struct SegmentQuery {
    std::uintptr_t address;
    bool read_only;
};

inline int find_segment(dl_phdr_info* info, std::size_t, void* data) {
    auto* query = static_cast<SegmentQuery*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
        if (header.p_type != PT_LOAD || query->address < start || query->address >= start + header.p_memsz) continue;
        query->read_only = !(header.p_flags & PF_W);
        return 1;
    }
    return 0;
}

inline bool in_read_only_image(const char* text) {
    SegmentQuery query{reinterpret_cast<std::uintptr_t>(text), false};
    dl_iterate_phdr(find_segment, &query);
    return query.read_only;
}

inline void fill(InternSlot& slot, const char* text) {
    slot = InternSlot{text, intern_new(text), in_read_only_image(text), nullptr, 0, nullptr};
}

inline std::size_t home_slot(const char* text) {
    auto bits = reinterpret_cast<std::uintptr_t>(text);
    return static_cast<std::size_t>((bits >> 3) * 0x9E3779B97F4A7C15ull >> 54) % intern_slots;
}

[[gnu::noinline]] inline InternSlot& find_slot(const char* text) {
    std::size_t i = home_slot(text);
    for (std::size_t probes = 0; probes < probe_window; ++probes, i = (i + 1) % intern_slots) {
        InternSlot& slot = intern_table[i];
        if (slot.key == text) {
            if (!slot.fixed && !same_text(slot.name, text)) fill(slot, text);
            return slot;
        }
        if (!slot.key) {
            fill(slot, text);
            return slot;
        }
    }
    ++name_overflows;
    fill(overflow_slot, text);
    return overflow_slot;
}

// The slot of `text`, found by its address (a literal's, usually) and checked by content, so a
// reused buffer still gets the right name. A literal found in its home slot costs a few loads.
inline InternSlot& intern_slot(const char* text) {
    InternSlot& home = intern_table[home_slot(text)];
    if (home.key == text && home.fixed) return home;
    return find_slot(text);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Every change of a dict gives it a new version, unique in the interpreter.
// Deprecated tag, kept for what it buys: a global read ~5 ns less (a one-global call 30 against 35 ns).
inline std::uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#pragma GCC diagnostic pop

}  // namespace detail

// The interned str of `text`. Borrowed: the object is immortal.
inline PyObject* interned(const char* text) { return detail::intern_slot(text).name; }

// `dict[name]` for a dict with str keys, borrowed; null (no error set) when missing, as
// PyDict_GetItemWithError. Repeated look-ups in an unchanged dict cost one comparison.
inline PyObject* dict_lookup(PyObject* dict, const char* name) {
    detail::InternSlot& slot = detail::intern_slot(name);
    std::uint64_t version = detail::dict_version(dict);
    if (slot.dict == dict && slot.version == version && &slot != &detail::overflow_slot) return slot.value;
    PyObject* value = PyDict_GetItemWithError(dict, slot.name);
    if (value && detail::dict_version(dict) == version) {
        slot.dict = dict;
        slot.version = version;
        slot.value = value;
    }
    return value;
}

}  // namespace vantrel
