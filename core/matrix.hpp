// Matrix: one whole matrix in memory. The header (banner, run identifier,
// table definitions, zone count) and every value of every table in one dense,
// zero-filled array of doubles, table-major, then origin, then destination.
// Values are kept bit for bit as stored; rounding to a table's type code only
// happens when a row is encoded for writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "schema.hpp"

namespace tessera {

class Matrix {
public:
    // A zero-filled store for the header's dimensions, obtained with one
    // zeroing allocation (untouched pages cost nothing). A product of the
    // dimensions that cannot be addressed gives invalid_par; storage the
    // system cannot provide gives Error::allocation_failure(). The header is
    // taken as it is (a reader's header is not validated here).
    [[nodiscard]] static Result<Matrix> allocate(Header header);

    Matrix(Matrix&& other) noexcept;
    Matrix& operator=(Matrix&& other) noexcept;
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;
    ~Matrix();

    std::uint16_t zone_count() const { return header_.zone_count; }
    std::uint8_t table_count() const { return header_.table_count(); }
    std::span<const TableDef> tables() const { return header_.tables; }
    const std::string& banner() const { return header_.banner; }
    const std::string& run_id() const { return header_.run_id; }
    const Header& header() const { return header_; }

    // table_count * zone_count^2 values; the row-major flattening of a stack
    // of shape (table_count, zone_count, zone_count).
    std::span<const double> values() const { return {values_, count_}; }
    std::span<double> values_mut() { return {values_, count_}; }

    // Hands the store over to the caller, who frees it with std::free (the
    // allocator that made it) once done; the values are not moved or copied,
    // so an array library can adopt a freshly read store as it is. The
    // matrix is left empty, as after a move.
    [[nodiscard]] std::span<double> release_values() && noexcept {
        header_ = Header{};
        return {std::exchange(values_, nullptr), std::exchange(count_, 0)};
    }

    // 1-based index of the first table whose name equals `name` byte for byte.
    std::optional<std::uint8_t> table_index_by_name(std::string_view name) const;

    // Cell access, all indices 1-based; nothing / false when any index is out
    // of range (0 wraps in its own width and fails like a too-large index).
    std::optional<double> get(std::uint8_t table, std::uint16_t origin, std::uint16_t destination) const;
    bool set(std::uint8_t table, std::uint16_t origin, std::uint16_t destination, double value);

    // Views into the store. Preconditions: 1 <= table <= table_count and
    // 1 <= origin <= zone_count; a violation is a programming error and
    // aborts with a diagnostic on stderr.
    std::span<const double> row(std::uint8_t table, std::uint16_t origin) const;
    std::span<double> row_mut(std::uint8_t table, std::uint16_t origin);
    std::span<const double> table_values(std::uint8_t table) const;
    std::span<double> table_values_mut(std::uint8_t table);

    // Plain left-to-right IEEE sums starting at -0.0 (same precondition).
    double table_total(std::uint8_t table) const;
    double table_diagonal_total(std::uint8_t table) const;

private:
    Matrix(Header header, double* values, std::size_t count)
        : header_(std::move(header)), values_(values), count_(count) {}

    std::size_t plane_size() const {
        return static_cast<std::size_t>(header_.zone_count) * header_.zone_count;
    }
    void check_table(std::uint8_t table) const;
    void check_origin(std::uint16_t origin) const;

    Header header_;
    double* values_ = nullptr;  // calloc'd, count_ values
    std::size_t count_ = 0;
};

// build_header, then the zero-filled store. Errors of build_header are
// returned unchanged and nothing is allocated.
[[nodiscard]] Result<Matrix> create_matrix(Schema schema);

}  // namespace tessera
