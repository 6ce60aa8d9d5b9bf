// The error catalogue: every failure of the core is one Error value of a closed
// set of kinds. Codes, categories and message templates live in one table in
// error.cpp; the "at byte offset" prefix is added in exactly one place
// (Error::message).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "type_code.hpp"

namespace tessera {

// In catalogue order; the position is the kind's number.
enum class ErrorKind : std::uint8_t {
    io,
    invalid_header_length,
    invalid_par,
    invalid_mvr,
    invalid_type_code,
    missing_row_marker,
    table_count_mismatch,
    invalid_row_index,
    row_order_violation,
    invalid_preamble,
    invalid_descriptor,
    plane_size,
    zero_run_count,
    invalid_float32_marker,
    invalid_chunk_size,
    trailing_bytes,
    table_not_found,
    table_index_out_of_range,
    unexpected_eof,
    invalid_zone_count,
    invalid_table_count,
    zone_count_mismatch,
    shape_mismatch,
    invalid_table_name,
    payload_too_large,
    writer_finished,
    writer_position_mismatch,
    incomplete_matrix,
    count_  // number of kinds; not a kind
};

inline constexpr std::size_t kErrorKindCount = static_cast<std::size_t>(ErrorKind::count_);

enum class ErrorCategory : std::uint8_t { io, parse, validation, writer };

// An operating-system I/O failure as the byte source and sink report it.
struct OsError {
    int errnum = 0;            // errno value; 0 when the failure has no number
    std::string text;          // the description used when errnum is 0
    bool end_of_data = false;  // the source ended before the requested bytes arrived
};

// One entry of the catalogue.
struct ErrorInfo {
    std::string_view code;
    ErrorCategory category;
    std::string_view message_template;
};

const ErrorInfo& error_info(ErrorKind kind);

class Error {
public:
    // One constructor per kind, taking the kind's payload fields in catalogue order.
    static Error io(OsError error);
    static Error invalid_header_length(std::uint8_t record, std::uint32_t length);
    static Error invalid_par(std::string reason);
    static Error invalid_mvr(std::string reason);
    static Error invalid_type_code(std::string got);
    static Error missing_row_marker();
    static Error table_count_mismatch(std::uint8_t par_count, std::uint8_t mvr_count);
    static Error invalid_row_index(std::uint16_t row, std::uint8_t table, std::uint16_t zone_count,
                                   std::uint8_t table_count);
    static Error row_order_violation(std::uint16_t expected_row, std::uint8_t expected_table,
                                     std::uint16_t row, std::uint8_t table);
    static Error invalid_preamble(std::uint8_t first, std::uint8_t second);
    static Error invalid_descriptor(TypeCode type_code, std::uint8_t byte);
    static Error plane_size(std::uint16_t expected, std::uint64_t got);
    static Error zero_run_count();
    static Error invalid_float32_marker(std::uint64_t index, std::uint8_t byte);
    static Error invalid_chunk_size(std::uint16_t size);
    static Error trailing_bytes();
    static Error table_not_found(std::string name);
    static Error table_index_out_of_range(std::uint8_t index, std::uint8_t table_count);
    static Error unexpected_eof();
    static Error invalid_zone_count();
    static Error invalid_table_count(std::string reason);
    static Error zone_count_mismatch(std::uint16_t expected, std::uint64_t got);
    static Error shape_mismatch(std::string_view context, std::uint64_t expected, std::uint64_t got);
    static Error invalid_table_name(std::string reason);
    static Error payload_too_large(std::uint64_t size);
    static Error writer_finished();
    static Error writer_position_mismatch(std::uint16_t expected_origin, std::uint8_t expected_table,
                                          std::uint16_t origin, std::uint8_t table);
    static Error incomplete_matrix(std::uint32_t expected, std::uint32_t written);

    // Memory could not be obtained for `what`. The catalogue has no kind for
    // it, so it travels as io (ENOMEM) and is marked with what was asked for,
    // so that callers can report it distinctly (the module raises MemoryError
    // naming it).
    enum class Allocation : std::uint8_t { none, matrix_store, read_buffer, output_buffer, byte_image, row_batches };
    static Error allocation_failure(Allocation what = Allocation::matrix_store);
    bool is_allocation_failure() const { return allocation_ != Allocation::none; }
    // What could not be allocated, as a noun phrase ("the matrix's value
    // storage"); empty unless is_allocation_failure().
    std::string_view allocation_target() const;

    // The caller asked a whole read or write to stop (ThreadOptions::stop).
    // Like allocation_failure it has no kind of its own: it travels as io
    // (EINTR), marked so that the caller can tell its own request from a
    // failure of the data or the system.
    static Error interrupted();
    bool is_interrupted() const { return interrupted_; }

    // End of data becomes unexpected_eof; every other failure io. No offset.
    static Error from_io(OsError error);

    // The same error with its offset set (replacing any earlier one).
    [[nodiscard]] Error with_offset(std::uint64_t offset) &&;
    [[nodiscard]] Error with_offset(std::uint64_t offset) const&;

    ErrorKind kind() const { return kind_; }
    std::string_view code() const { return error_info(kind_).code; }
    ErrorCategory category() const { return error_info(kind_).category; }
    std::optional<std::uint64_t> offset() const { return offset_; }

    // Payload access: numeric fields in catalogue order, the text field, the
    // type code of invalid_descriptor and the OS error of io.
    std::uint64_t field(std::size_t i) const { return fields_[i]; }
    const std::string& text() const { return text_; }
    TypeCode type_code() const { return type_code_; }
    int os_errnum() const { return static_cast<int>(fields_[0]); }

    // The full text: the offset prefix when an offset is present, then the
    // kind's template with its fields substituted.
    std::string message() const;

private:
    Error(ErrorKind kind) : kind_(kind) {}

    ErrorKind kind_;
    std::optional<std::uint64_t> offset_;
    std::array<std::uint64_t, 4> fields_{};
    std::string text_;  // text payload; for io the OS error's description
    TypeCode type_code_{};
    Allocation allocation_ = Allocation::none;
    bool interrupted_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

// Propagate an error from an expression returning Result<void>.
#define TESSERA_TRY(expr)                                              \
    do {                                                               \
        if (auto tessera_try_r_ = (expr); !tessera_try_r_) [[unlikely]] \
            return std::unexpected(std::move(tessera_try_r_).error()); \
    } while (0)

#define TESSERA_CONCAT_INNER_(a, b) a##b
#define TESSERA_CONCAT_(a, b) TESSERA_CONCAT_INNER_(a, b)

// Declare or assign `lhs` from an expression returning Result<T>, or propagate.
#define TESSERA_ASSIGN(lhs, expr) TESSERA_ASSIGN_IMPL_(TESSERA_CONCAT_(tessera_r_, __LINE__), lhs, expr)
#define TESSERA_ASSIGN_IMPL_(tmp, lhs, expr)                   \
    auto tmp = (expr);                                        \
    if (!tmp) [[unlikely]]                                    \
        return std::unexpected(std::move(tmp).error());       \
    lhs = std::move(*tmp)

}  // namespace tessera
