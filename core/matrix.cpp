// The matrix store: one calloc'd array of doubles behind the header. calloc,
// not new[] plus a clearing loop, so that the kernel hands out zero pages
// lazily: a reader that fails early, or a mostly empty matrix, never touches
// the bulk of a large store.
#include "matrix.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform.hpp"

namespace tessera {
namespace {

[[noreturn, gnu::cold, gnu::noinline]] void table_out_of_bounds(unsigned index, unsigned table_count) {
    std::fprintf(stderr, "table index %u is out of bounds for table count %u (tables are 1-based)\n", index,
                 table_count);
    std::abort();
}

[[noreturn, gnu::cold, gnu::noinline]] void origin_out_of_bounds(unsigned origin, unsigned zone_count) {
    std::fprintf(stderr, "origin %u is out of bounds for zone count %u (zones are 1-based)\n", origin,
                 zone_count);
    std::abort();
}

}  // namespace

Result<Matrix> Matrix::allocate(Header header) {
    const std::uint64_t n = header.zone_count;
    const std::uint64_t t = header.table_count();
    std::uint64_t count = 0;
    std::size_t bytes = 0;
    // The count cannot overflow 64 bits for 16-bit zones and 8-bit tables, but
    // its size in bytes must also fit this platform's size_t.
    if (multiply_overflows(n * n, t, &count) || count > std::numeric_limits<std::size_t>::max() ||
        multiply_overflows(static_cast<std::size_t>(count), sizeof(double), &bytes)) [[unlikely]] {
        return std::unexpected(Error::invalid_par("matrix dimensions exceed addressable memory on this platform"));
    }
    // calloc of 0 bytes may return null; an empty header has nothing to store.
    double* values = nullptr;
    if (count != 0) {
        values = static_cast<double*>(std::calloc(static_cast<std::size_t>(count), sizeof(double)));
        if (values == nullptr) [[unlikely]] return std::unexpected(Error::allocation_failure(Error::Allocation::matrix_store));
        // A read fills the whole store once, and with 4 KiB pages the
        // kernel's page faults then cost more than decoding the values (one
        // fault per 512 doubles); huge pages cut the faults 512-fold, as
        // NumPy asks for its own arrays. They still arrive zero-filled and
        // only when touched.
        advise_huge_pages(values, bytes);
    }
    return Matrix(std::move(header), values, static_cast<std::size_t>(count));
}

Matrix::Matrix(Matrix&& other) noexcept
    : header_(std::move(other.header_)),
      values_(std::exchange(other.values_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
    if (this != &other) {
        std::free(values_);
        header_ = std::move(other.header_);
        values_ = std::exchange(other.values_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

Matrix::~Matrix() { std::free(values_); }

std::optional<std::uint8_t> Matrix::table_index_by_name(std::string_view name) const {
    for (const TableDef& table : header_.tables) {
        if (table.name.size() == name.size() && std::string_view(table.name) == name) return table.index;
    }
    return std::nullopt;
}

std::optional<double> Matrix::get(std::uint8_t table, std::uint16_t origin, std::uint16_t destination) const {
    // Minus one in the number's own width: index 0 wraps to the maximum and
    // fails the bound like any index above it.
    const auto t = static_cast<std::uint8_t>(table - 1);
    const auto o = static_cast<std::uint16_t>(origin - 1);
    const auto d = static_cast<std::uint16_t>(destination - 1);
    const std::uint16_t n = header_.zone_count;
    if (t >= table_count() || o >= n || d >= n) return std::nullopt;
    return values_[(static_cast<std::uint64_t>(t) * n + o) * n + d];
}

bool Matrix::set(std::uint8_t table, std::uint16_t origin, std::uint16_t destination, double value) {
    const auto t = static_cast<std::uint8_t>(table - 1);
    const auto o = static_cast<std::uint16_t>(origin - 1);
    const auto d = static_cast<std::uint16_t>(destination - 1);
    const std::uint16_t n = header_.zone_count;
    if (t >= table_count() || o >= n || d >= n) return false;
    values_[(static_cast<std::uint64_t>(t) * n + o) * n + d] = value;
    return true;
}

void Matrix::check_table(std::uint8_t table) const {
    if (static_cast<std::uint8_t>(table - 1) >= table_count()) [[unlikely]]
        table_out_of_bounds(table, table_count());
}

void Matrix::check_origin(std::uint16_t origin) const {
    if (static_cast<std::uint16_t>(origin - 1) >= header_.zone_count) [[unlikely]]
        origin_out_of_bounds(origin, header_.zone_count);
}

std::span<const double> Matrix::row(std::uint8_t table, std::uint16_t origin) const {
    check_table(table);
    check_origin(origin);
    const std::size_t n = header_.zone_count;
    return {values_ + (table - 1) * plane_size() + (origin - 1) * n, n};
}

std::span<double> Matrix::row_mut(std::uint8_t table, std::uint16_t origin) {
    check_table(table);
    check_origin(origin);
    const std::size_t n = header_.zone_count;
    return {values_ + (table - 1) * plane_size() + (origin - 1) * n, n};
}

std::span<const double> Matrix::table_values(std::uint8_t table) const {
    check_table(table);
    return {values_ + (table - 1) * plane_size(), plane_size()};
}

std::span<double> Matrix::table_values_mut(std::uint8_t table) {
    check_table(table);
    return {values_ + (table - 1) * plane_size(), plane_size()};
}

double Matrix::table_total(std::uint8_t table) const {
    // Strict storage order, no reassociation: the result must be the plain
    // left-to-right sum, and -0.0 as the start keeps an all -0.0 plane -0.0.
    double sum = -0.0;
    for (const double v : table_values(table)) sum += v;
    return sum;
}

double Matrix::table_diagonal_total(std::uint8_t table) const {
    const std::span<const double> plane = table_values(table);
    const std::size_t n = header_.zone_count;
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum += plane[i * (n + 1)];
    return sum;
}

Result<Matrix> create_matrix(Schema schema) {
    TESSERA_ASSIGN(Header header, build_header(std::move(schema)));
    return Matrix::allocate(std::move(header));
}

}  // namespace tessera
