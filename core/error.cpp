// The catalogue table and message rendering. Templates use {0}..{3} for the
// numeric fields in catalogue order, {h0}/{h1} for two-digit upper-case hex,
// {t} for the text field, {q} for the text field between double quotes, {e}
// for the OS error description and {c} for the type-code label.
#include "error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform.hpp"

namespace tessera {
namespace {

using enum ErrorCategory;

// Each entry sits at the position of its ErrorKind's numeric value, because error_info indexes
// this array directly. The entries must therefore stay in the same order as the enum. The array is
// sized by kErrorKindCount, so any entry left out would be value-initialised with an empty code
// and template. A template's {N} and {hN} name payload slots, not argument positions in the text:
// table_index_out_of_range prints field 1 before field 0.
constexpr ErrorInfo kCatalogue[kErrorKindCount] = {
    {"io", io, "I/O error: {e}"},
    {"invalid_header_length", parse, "invalid header record length: record {0} has {1} bytes (minimum 4)"},
    {"invalid_par", parse, "invalid parameter record (PAR): {t}"},
    {"invalid_mvr", parse, "invalid table catalogue record (MVR): {t}"},
    {"invalid_type_code", validation, "invalid type code: expected one of '0'..'9', 'S', 'D'; got {q}"},
    {"missing_row_marker", parse, "missing ROW data-start marker in header"},
    {"table_count_mismatch", parse, "table count mismatch between PAR and MVR: PAR={0}, MVR={1}"},
    {"invalid_row_index", parse,
     "row index out of range: row {0}, table {1} (expected row 1..={2}, table 1..={3})"},
    {"row_order_violation", parse,
     "row order violation: expected row {0}, table {1}; got row {2}, table {3}"},
    {"invalid_preamble", parse, "invalid row preamble: expected 0x80 0x80, got 0x{h0} 0x{h1}"},
    {"invalid_descriptor", parse, "invalid descriptor byte for type code {c}: got 0x{h0}"},
    {"plane_size", parse, "compressed row size mismatch: expected {0} bytes after decode, got {1}"},
    {"zero_run_count", parse, "invalid compressed row data: run with zero count"},
    {"invalid_float32_marker", parse, "invalid float32 marker byte: index {0}, expected 0xFF, got 0x{h1}"},
    {"invalid_chunk_size", parse, "invalid row record chunk size: expected at least 2, got {0}"},
    {"trailing_bytes", parse, "trailing bytes after the final expected row record"},
    {"table_not_found", validation, "table not found in header: {q}"},
    {"table_index_out_of_range", validation, "table index out of range: expected 1..={1}, got {0}"},
    {"unexpected_eof", parse, "unexpected end of file"},
    {"invalid_zone_count", validation, "invalid zone count: expected 1..=32000"},
    {"invalid_table_count", validation, "invalid table configuration: {t}"},
    {"zone_count_mismatch", validation, "zone count mismatch: expected {0} values, got {1}"},
    {"shape_mismatch", validation, "shape mismatch in {t}: expected {0} values, got {1}"},
    {"invalid_table_name", validation, "invalid table name: {t}"},
    {"payload_too_large", writer, "encoded row payload too large: maximum 65533 bytes, got {0}"},
    {"writer_finished", writer, "writer is complete: no further rows are accepted"},
    {"writer_position_mismatch", writer,
     "writer position mismatch: expected origin {0}, table {1}; got origin {2}, table {3}"},
    {"incomplete_matrix", writer, "incomplete matrix: expected {0} rows, wrote {1}"},
};

// Only the lowest byte of v is written; higher bits are masked away. For example, v = 0x1AB gives
// high nibble 0xA and low nibble 0xB, so "AB" is appended.
void append_hex2(std::string& out, std::uint64_t v) {
    constexpr char digits[] = "0123456789ABCDEF";
    out.push_back(digits[(v >> 4) & 0xF]);
    out.push_back(digits[v & 0xF]);
}

// The description is followed by the number in parentheses. For example, errnum 2 yields the
// platform's text followed by " (os error 2)".
std::string describe_os_error(int errnum) {
    return os_error_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace

// There is no bounds check here, so kind must be a real kind: count_ is one past the end of
// kCatalogue.
const ErrorInfo& error_info(ErrorKind kind) { return kCatalogue[static_cast<std::size_t>(kind)]; }

// Constructors. Fields follow the catalogue's payload order.
#define TESSERA_FIELDS(...)                          \
    do {                                             \
        const std::uint64_t values[] = {__VA_ARGS__}; \
        for (std::size_t i = 0; i < std::size(values); ++i) e.fields_[i] = values[i]; \
    } while (0)

// The errnum goes into field 0 so that os_errnum() can read it back. When a number exists, the OS
// description replaces the caller's text. When errnum is 0, the supplied text is kept as the whole
// {e} output.
Error Error::io(OsError error) {
    Error e(ErrorKind::io);
    e.fields_[0] = static_cast<std::uint64_t>(error.errnum);
    e.text_ = error.errnum != 0 ? describe_os_error(error.errnum) : std::move(error.text);
    return e;
}
// TESSERA_FIELDS widens each argument to uint64 and stores them in fields_ from slot 0 upward.
// This is why argument order here must match the {0}..{3} order used in the template.
Error Error::invalid_header_length(std::uint8_t record, std::uint32_t length) {
    Error e(ErrorKind::invalid_header_length);
    TESSERA_FIELDS(record, length);
    return e;
}
Error Error::invalid_par(std::string reason) {
    Error e(ErrorKind::invalid_par);
    e.text_ = std::move(reason);
    return e;
}
Error Error::invalid_mvr(std::string reason) {
    Error e(ErrorKind::invalid_mvr);
    e.text_ = std::move(reason);
    return e;
}
Error Error::invalid_type_code(std::string got) {
    Error e(ErrorKind::invalid_type_code);
    e.text_ = std::move(got);
    return e;
}
Error Error::missing_row_marker() { return Error(ErrorKind::missing_row_marker); }
Error Error::table_count_mismatch(std::uint8_t par_count, std::uint8_t mvr_count) {
    Error e(ErrorKind::table_count_mismatch);
    TESSERA_FIELDS(par_count, mvr_count);
    return e;
}
Error Error::invalid_row_index(std::uint16_t row, std::uint8_t table, std::uint16_t zone_count,
                               std::uint8_t table_count) {
    Error e(ErrorKind::invalid_row_index);
    TESSERA_FIELDS(row, table, zone_count, table_count);
    return e;
}
Error Error::row_order_violation(std::uint16_t expected_row, std::uint8_t expected_table, std::uint16_t row,
                                 std::uint8_t table) {
    Error e(ErrorKind::row_order_violation);
    TESSERA_FIELDS(expected_row, expected_table, row, table);
    return e;
}
Error Error::invalid_preamble(std::uint8_t first, std::uint8_t second) {
    Error e(ErrorKind::invalid_preamble);
    TESSERA_FIELDS(first, second);
    return e;
}
// The type code is kept outside fields_ because {c} renders its label, while the descriptor byte
// goes to slot 0 for {h0}.
Error Error::invalid_descriptor(TypeCode type_code, std::uint8_t byte) {
    Error e(ErrorKind::invalid_descriptor);
    e.type_code_ = type_code;
    TESSERA_FIELDS(byte);
    return e;
}
Error Error::plane_size(std::uint16_t expected, std::uint64_t got) {
    Error e(ErrorKind::plane_size);
    TESSERA_FIELDS(expected, got);
    return e;
}
Error Error::zero_run_count() { return Error(ErrorKind::zero_run_count); }
// The index lands in slot 0 and the byte in slot 1, matching the template's {0} and {h1}. With
// index 3 and byte 0x7F, the message ends "index 3, expected 0xFF, got 0x7F".
Error Error::invalid_float32_marker(std::uint64_t index, std::uint8_t byte) {
    Error e(ErrorKind::invalid_float32_marker);
    TESSERA_FIELDS(index, byte);
    return e;
}
Error Error::invalid_chunk_size(std::uint16_t size) {
    Error e(ErrorKind::invalid_chunk_size);
    TESSERA_FIELDS(size);
    return e;
}
Error Error::trailing_bytes() { return Error(ErrorKind::trailing_bytes); }
Error Error::table_not_found(std::string name) {
    Error e(ErrorKind::table_not_found);
    e.text_ = std::move(name);
    return e;
}
// Slot 0 holds the requested index and slot 1 the table count. The template prints the range first
// (slot 1), then the index.
Error Error::table_index_out_of_range(std::uint8_t index, std::uint8_t table_count) {
    Error e(ErrorKind::table_index_out_of_range);
    TESSERA_FIELDS(index, table_count);
    return e;
}
Error Error::unexpected_eof() { return Error(ErrorKind::unexpected_eof); }
Error Error::invalid_zone_count() { return Error(ErrorKind::invalid_zone_count); }
Error Error::invalid_table_count(std::string reason) {
    Error e(ErrorKind::invalid_table_count);
    e.text_ = std::move(reason);
    return e;
}
Error Error::zone_count_mismatch(std::uint16_t expected, std::uint64_t got) {
    Error e(ErrorKind::zone_count_mismatch);
    TESSERA_FIELDS(expected, got);
    return e;
}
// The context is copied into an owned string because a string_view could dangle once the Error
// outlives the caller's buffer.
Error Error::shape_mismatch(std::string_view context, std::uint64_t expected, std::uint64_t got) {
    Error e(ErrorKind::shape_mismatch);
    e.text_ = std::string(context);
    TESSERA_FIELDS(expected, got);
    return e;
}
Error Error::invalid_table_name(std::string reason) {
    Error e(ErrorKind::invalid_table_name);
    e.text_ = std::move(reason);
    return e;
}
Error Error::payload_too_large(std::uint64_t size) {
    Error e(ErrorKind::payload_too_large);
    TESSERA_FIELDS(size);
    return e;
}
Error Error::writer_finished() { return Error(ErrorKind::writer_finished); }
Error Error::writer_position_mismatch(std::uint16_t expected_origin, std::uint8_t expected_table,
                                      std::uint16_t origin, std::uint8_t table) {
    Error e(ErrorKind::writer_position_mismatch);
    TESSERA_FIELDS(expected_origin, expected_table, origin, table);
    return e;
}
Error Error::incomplete_matrix(std::uint32_t expected, std::uint32_t written) {
    Error e(ErrorKind::incomplete_matrix);
    TESSERA_FIELDS(expected, written);
    return e;
}

#undef TESSERA_FIELDS

// This is built on io(ENOMEM), so kind() is io and os_errnum() is ENOMEM. Passing none is turned
// into matrix_store, so is_allocation_failure() is true for every Error made here.
Error Error::allocation_failure(Allocation what) {
    Error e = io(OsError{ENOMEM, {}, false});
    e.allocation_ = what == Allocation::none ? Allocation::matrix_store : what;
    return e;
}

// This also reuses io, with EINTR. The interrupted_ flag, not the errnum, is what tells a
// requested stop apart from an EINTR reported by the OS through io().
Error Error::interrupted() {
    Error e = io(OsError{EINTR, {}, false});
    e.interrupted_ = true;
    return e;
}

// The trailing return handles a value outside the listed enumerators, where no case in the switch
// matches.
std::string_view Error::allocation_target() const {
    switch (allocation_) {
        case Allocation::none: return {};
        case Allocation::matrix_store: return "the matrix's value storage";
        case Allocation::read_buffer: return "the file's read buffer";
        case Allocation::output_buffer: return "the file's write buffer";
        case Allocation::byte_image: return "the matrix's file image in memory";
        case Allocation::row_batches: return "the row batches of a threaded read or write";
    }
    return {};
}

// end_of_data is checked first, so an errnum carried along with it is dropped and the result is
// unexpected_eof.
Error Error::from_io(OsError error) {
    if (error.end_of_data) return unexpected_eof();
    return io(std::move(error));
}

// The rvalue overload moves the whole Error, text included. The const& overload below copies it
// and leaves the original without the new offset.
Error Error::with_offset(std::uint64_t offset) && {
    offset_ = offset;
    return std::move(*this);
}

Error Error::with_offset(std::uint64_t offset) const& {
    Error copy = *this;
    copy.offset_ = offset;
    return copy;
}

// The result is built in one pass: an optional offset prefix, then the template copied character
// by character with each {key} replaced.
std::string Error::message() const {
    std::string out;
    // For an offset of 1024, the message starts "at byte offset 1024: ".
    if (offset_) {
        out += "at byte offset ";
        out += std::to_string(*offset_);
        out += ": ";
    }
    const std::string_view tpl = error_info(kind_).message_template;
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        if (tpl[i] != '{') {
            out.push_back(tpl[i]);
            continue;
        }
        // Every template in kCatalogue closes each brace it opens. Setting i to the closing brace
        // makes the loop's ++i resume just after it.
        const std::size_t close = tpl.find('}', i);
        const std::string_view key = tpl.substr(i + 1, close - i - 1);
        i = close;
        // A single digit selects fields_ directly. For example, row_order_violation(5, 1, 7, 2)
        // renders "expected row 5, table 1; got row 7, table 2".
        if (key.size() == 1 && key[0] >= '0' && key[0] <= '3') {
            out += std::to_string(fields_[static_cast<std::size_t>(key[0] - '0')]);
        } else if (key == "h0" || key == "h1") {
            // The second character chooses the slot, so {h0} reads field 0 and {h1} reads field 1,
            // each shown as two hex digits.
            append_hex2(out, fields_[static_cast<std::size_t>(key[1] - '0')]);
        } else if (key == "t" || key == "e") {
            // {t} and {e} write the same member. For io, text_ already holds the OS description or
            // the caller's fallback text.
            out += text_;
        } else if (key == "q") {
            out.push_back('"');
            out += text_;
            out.push_back('"');
        } else if (key == "c") {
            // A key matching none of the branches is dropped silently, so it adds nothing to the
            // output.
            out += type_code_.label();
        }
    }
    return out;
}

}  // namespace tessera
