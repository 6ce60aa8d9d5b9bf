// Writes the seed corpus of the fuzz targets with the core's own writer and
// encoder, so the seeds follow the format as it is written today and no
// binary corpus is kept in the tree.
//
//   fuzz_corpus_gen DIR
//
// creates DIR/read_matrix, DIR/decode_row and DIR/round_trip. The files cover
// every type code, zero rows, the fall-backs to the full double form, a
// single zone, several tables, sparse and repetitive rows, and (for the
// decoder) payload forms that only other writers produce.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "buffer.hpp"
#include "encode.hpp"
#include "fuzz_common.hpp"
#include "matrix.hpp"
#include "plane.hpp"
#include "reader.hpp"
#include "schema.hpp"
#include "writer.hpp"

using namespace tessera;
using namespace tessera::fuzz;

namespace {

// NaN and infinity feed the fills that force the full double form and the raw doubles of the
// round-trip seeds.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Set by main before any save; `written` counts every file saved, for the closing report.
std::string out_dir;
int written = 0;

// Creates a single directory level, so the parent of DIR must already exist. EEXIST is tolerated
// so the generator can run again over an old corpus. Any other error ends the process with status
// 1.
void make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
}

// Each seed lands at DIR/target/name and replaces a file of the same name. A failed open, a short
// write or a failed close all end the process with status 1. A null handle short-circuits before
// fwrite is reached.
void save(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
    const std::string path = out_dir + "/" + target + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    ++written;
}

// Used when the core rejects a seed, so a corpus is never left half-valid without a report.
[[noreturn]] void die(const std::string& what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
    std::exit(1);
}

// A small deterministic generator, so the corpus is the same on every run.
struct Lcg {
    // Advanced as state*a+c mod 2^64. next returns the top 31 bits, so it lies in 0..2^31-1.
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
};

using RowFill = double (*)(unsigned table, unsigned origin, unsigned destination, Lcg& rng);

// One seed matrix: zone count, one type code character per table, a value generator, and the
// selection bytes. Each selection byte becomes a separate read_matrix file with that byte in front
// of the matrix bytes.
struct FileSeed {
    std::string name;
    std::uint16_t zone_count;
    std::string type_codes;  // one character per table
    RowFill fill;
    std::vector<std::uint8_t> selections{0x3F};
    std::string banner;  // empty: the default
    std::string run_id;
};

// Gives FileSeed default arguments, so most seeds name only their first four fields.
FileSeed file_seed(std::string name, std::uint16_t zone_count, std::string type_codes, RowFill fill,
                   std::vector<std::uint8_t> selections = {0x3F}, std::string banner = {}, std::string run_id = {}) {
    return FileSeed{std::move(name), zone_count, std::move(type_codes), fill, std::move(selections),
                    std::move(banner), std::move(run_id)};
}

// Each origin row has its own character, so one file holds zero rows, runs,
// literals, signs and values off the decimal grid.
double mixed(unsigned table, unsigned origin, unsigned destination, Lcg& rng) {
    // The row character depends on (origin + table) % 5. For table 1, origin 1 it is 2: -2.25 at
    // destinations divisible by 3, else 1.5. Case 3 lies in -50.0..49.999 in steps of 0.001, off
    // the grid of small decimal counts.
    switch ((origin + table) % 5) {
        case 0: return 0.0;
        case 1: return 7.25;
        case 2: return destination % 3 == 0 ? -2.25 : 1.5;
        case 3: return static_cast<double>(rng.next() % 100000) / 1000.0 - 50.0;
        default: return destination == 1 ? 12345.678 : (destination % 2 ? 1e-3 * destination : 0.0);
    }
}

double zeros(unsigned, unsigned, unsigned, Lcg&) { return 0.0; }
// Origin 1 is all -0.0, a row that compares equal to zero. Other origins carry -0.0 only at
// destination 1, amid ones.
double negative_zeros(unsigned, unsigned origin, unsigned destination, Lcg&) {
    return origin == 1 ? -0.0 : (destination == 1 ? -0.0 : 1.0);
}
// With type "1" the scale is 10, so 5e8 becomes 5e9. That exceeds 4294967295 and pushes row 1 into
// the full double form.
double fixed_too_large(unsigned, unsigned origin, unsigned destination, Lcg&) {
    return origin == 1 && destination == 1 ? 5e8 : 1.0;
}
// Origin 1 has a NaN; other origins have +inf at destination 1 and -inf at destination 2. Any
// non-finite value sends a fixed-point row to the full double form.
double non_finite(unsigned, unsigned origin, unsigned destination, Lcg&) {
    if (origin == 1) return destination == 1 ? kNaN : 1.0;
    return destination == 2 ? -kInf : (destination == 1 ? kInf : 2.5);
}
// 1e39 is finite but overflows float, which sends origin 1 to the full double form. Origin 2's NaN
// stays in single form.
double single_overflow(unsigned, unsigned origin, unsigned destination, Lcg&) {
    if (origin == 1) return destination == 1 ? 1e39 : 1.0;
    return destination == 1 ? kNaN : 0.1;
}
// A power of two, exact in every type: table 1 gives 2^-14.
double one_value(unsigned table, unsigned, unsigned, Lcg&) { return std::ldexp(1.0, -15) * (table + 1); }
// Non-zero only where (7*origin + destination) % 11 == 0. For origin 1 that is destination 4, so
// most of a row is zero runs.
double sparse(unsigned, unsigned origin, unsigned destination, Lcg& rng) {
    return (origin * 7 + destination) % 11 == 0 ? static_cast<double>(rng.next() % 1000) / 10.0 : 0.0;
}
// For type "0", 4294967295 is the largest magnitude that fits. For type "2" it scales to
// 429496729500 and falls back. With 2 decimals, 0.125 scales to exactly 12.5, which rounds to even
// 12. -0.004 rounds to a zero magnitude.
double magnitude_limits(unsigned, unsigned origin, unsigned destination, Lcg&) {
    if (origin == 1) return destination == 1 ? 4294967295.0 : 1.0;
    return destination == 1 ? 0.125 : (destination == 2 ? 0.135 : -0.004);
}

// Tables are named A, B, C… by position. A bad type code character aborts. The matrix is filled
// table by table, written to memory and read back, and any error stops the run before a file is
// saved.
void write_file_seed(const FileSeed& seed) {
    Schema schema;
    schema.zone_count = seed.zone_count;
    for (std::size_t i = 0; i < seed.type_codes.size(); ++i) {
        const std::optional<TypeCode> type = TypeCode::from_char(seed.type_codes[i]);
        if (!type) std::abort();
        schema.tables.push_back(TableSpec{std::string(1, static_cast<char>('A' + i)), *type});
    }
    if (!seed.banner.empty()) schema.banner = seed.banner;
    if (!seed.run_id.empty()) schema.run_id = seed.run_id;
    Result<Matrix> matrix = create_matrix(std::move(schema));
    if (!matrix) die(seed.name, matrix.error());

    // Seeded from the name length, so the values are the same on every run.
    Lcg rng{seed.name.size() * 977u};
    for (unsigned t = 1; t <= matrix->table_count(); ++t) {
        for (unsigned o = 1; o <= seed.zone_count; ++o) {
            // row_mut takes the table first and the origin second.
            std::span<double> row = matrix->row_mut(static_cast<std::uint8_t>(t), static_cast<std::uint16_t>(o));
            for (unsigned d = 1; d <= seed.zone_count; ++d) row[d - 1] = seed.fill(t, o, d, rng);
        }
    }

    ByteBuffer bytes;
    const Result<void> ok = write_matrix(*matrix, bytes);
    if (!ok) die(seed.name, ok.error());
    const Result<Matrix> back = read_matrix(bytes.view());
    if (!back) die(seed.name + " does not read back", back.error());

    for (const std::uint8_t selection : seed.selections) {
        std::vector<std::uint8_t> input{selection};
        input.insert(input.end(), bytes.data(), bytes.data() + bytes.size());
        char suffix[8];
        // For example, selection 0x3F on seed "zero-rows" is saved as "zero-rows-3f".
        std::snprintf(suffix, sizeof suffix, "-%02x", selection);
        save("read_matrix", seed.name + suffix, input);
    }

    // Every row of the file also seeds the decoder, with its table's type code.
    for (unsigned t = 1; t <= matrix->table_count(); ++t) {
        const TypeCode type = matrix->tables()[t - 1].type_code;
        PlaneBuffer planes(seed.zone_count);
        for (unsigned o = 1; o <= seed.zone_count; ++o) {
            // A decode_row input is the type slot byte, the zone-count byte from zone_count_byte,
            // and then one payload from the core encoder. zone_count_byte aborts for a count that
            // zone_count_at cannot produce.
            std::vector<std::uint8_t> input{static_cast<std::uint8_t>(type_code_slot(type)),
                                            zone_count_byte(seed.zone_count)};
            ByteBuffer payload;
            encode_row(type, matrix->row(static_cast<std::uint8_t>(t), static_cast<std::uint16_t>(o)), planes,
                       payload);
            input.insert(input.end(), payload.data(), payload.data() + payload.size());
            save("decode_row", seed.name + "-t" + std::to_string(t) + "-o" + std::to_string(o), input);
        }
    }
}

// One six-zone seed per type code, then seeds aimed at particular encoder branches and header
// fields.
void write_file_seeds() {
    std::vector<FileSeed> seeds;
    for (const char c : std::string("0123456789SD")) {
        seeds.push_back(file_seed(std::string("type-") + c, 6, std::string(1, c), mixed));
    }
    seeds.push_back(file_seed("zero-rows", 3, "2D", zeros, {0x3F, 0x02}));
    seeds.push_back(file_seed("negative-zeros", 2, "D5S", negative_zeros));
    seeds.push_back(file_seed("fallback-fixed-range", 2, "1", fixed_too_large));
    seeds.push_back(file_seed("fallback-fixed-non-finite", 3, "3", non_finite));
    seeds.push_back(file_seed("fallback-single", 2, "S", single_overflow));
    seeds.push_back(file_seed("non-finite-single-double", 3, "SD", non_finite));
    seeds.push_back(file_seed("magnitude-limits", 3, "02", magnitude_limits));
    seeds.push_back(file_seed("one-zone", 1, "D", one_value));
    seeds.push_back(file_seed("one-zone-tables", 1, "0SD", one_value));
    // All twelve type codes in one file, with banner "B" and run id "RUN7", and six selection
    // bytes.
    seeds.push_back(file_seed("several-tables", 5, "0123456789SD", mixed, {0x3F, 0x05, 0x6A, 0x92, 0x00, 0x80},
                               "B", "RUN7"));
    seeds.push_back(file_seed("sparse", 30, "D4", sparse, {0x3F, 0x02}));
    seeds.push_back(file_seed("run-id-prefix", 2, "S", mixed, {0x3F}, "MAT PGM=OTHER", "ID=X"));
    for (const FileSeed& seed : seeds) write_file_seed(seed);
}

// Payload forms that the decoder accepts but this encoder never writes.
void write_decoder_only_seeds() {
    // type_slot uses the numbering of type_code_at. n is the zone count, which must be a value
    // zone_count_at yields.
    struct Raw {
        const char* name;
        unsigned type_slot;
        std::size_t n;
        std::vector<std::uint8_t> payload;
    };
    const std::vector<Raw> raws = {
        {"exponent-15", 2, 1, {0x80, 0x80, 0x88, 0x01, 0x00, 0x01, 0x01, 0x00, 0xF0}},
        {"scale-bits-ignored", 2, 1, {0x80, 0x80, 0x88, 0x01, 0x00, 0x05, 0x01, 0x00, 0x0E}},
        {"scale-only-negative-zero", 4, 1, {0x80, 0x80, 0x08, 0x01, 0x00, 0x01}},
        {"decimals-ignored", 7, 1, {0x80, 0x80, 0x80, 0x01, 0x00, 0x07}},
        {"double-top-plane", 11, 1, {0x80, 0x80, 0x01, 0x01, 0x00, 0x3F}},
        {"mixed-exponents", 3, 3,
         {0x80, 0x80, 0x88, 0x03, 0x00, 0x05, 0x06, 0x07, 0x03, 0x00, 0x10, 0x21, 0x90}},
        {"zero-plane-present", 11, 2, {0x80, 0x80, 0x81, 0x02, 0x80, 0x00, 0x02, 0x80, 0x40}},
        {"split-chunks", 0, 5, {0x80, 0x80, 0x80, 0x01, 0x00, 0x01, 0x01, 0x00, 0x02, 0x03, 0x80, 0x04}},
        {"full-double-on-single", 10, 1,
         {0x80, 0x80, 0xFF, 0x01, 0x80, 0x00, 0x01, 0x80, 0x00, 0x01, 0x80, 0x00, 0x01, 0x80, 0x00, 0x01, 0x80,
          0x00, 0x01, 0x80, 0x00, 0x01, 0x80, 0xF0, 0x01, 0x80, 0x3F}},
    };
    // Saved as written, with no check by the core, since these payloads come from writers other
    // than this one.
    for (const Raw& raw : raws) {
        std::vector<std::uint8_t> input{static_cast<std::uint8_t>(raw.type_slot), zone_count_byte(raw.n)};
        input.insert(input.end(), raw.payload.begin(), raw.payload.end());
        save("decode_row", raw.name, input);
    }

    // Large zone counts, where a plane is a few long runs.
    for (const std::size_t n : {std::size_t{4096}, std::size_t{32768}, std::size_t{65535}}) {
        std::vector<double> row(n, 0.0);
        row[0] = 1.5;
        row[n / 2] = -3.0;
        for (const unsigned slot : {2u, 10u, 11u}) {
            PlaneBuffer planes(n);
            ByteBuffer payload;
            encode_row(type_code_at(slot), row, planes, payload);
            std::vector<std::uint8_t> input{static_cast<std::uint8_t>(slot), zone_count_byte(n)};
            input.insert(input.end(), payload.data(), payload.data() + payload.size());
            save("decode_row", "large-" + std::to_string(n) + "-" + std::to_string(slot), input);
        }
    }
}

// Little-endian: 0x3F800000 is stored as 00 00 80 3F.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void write_round_trip_seeds() {
    const std::vector<double> doubles = {1.5,   -2.25, 0.0,    kNaN, kInf, 5e8, 1e39, 0.125,
                                         1e-310, -0.0,  0.135, 1.005, 4294967295.0, 4294967295.5, 0.1, -7.0};
    // The first byte of each round-trip input is slot + 12 * mode. For example, slot 5 in mode 2
    // gives 29.
    for (unsigned slot = 0; slot < 12; ++slot) {
        const std::string code(1, type_code_at(slot).to_char());
        // Mode 0: raw doubles; also a row of one value.
        std::vector<std::uint8_t> raw{static_cast<std::uint8_t>(slot)};
        for (double v : doubles) {
            const std::uint64_t bits = bits_of(v);
            for (int k = 0; k < 8; ++k) raw.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
        }
        save("round_trip", "raw-" + code, raw);
        // The selector byte plus the first eight bytes, which hold the single value 1.5.
        save("round_trip", "raw-one-" + code, std::span(raw).first(9));

        // Mode 1: integers over powers of ten, with ties at several exponents.
        std::vector<std::uint8_t> grid{static_cast<std::uint8_t>(slot + 12)};
        const std::int32_t ints[] = {15, -225, 0, 125, 135, 1005, 2147483647, -2147483647 - 1, 5, 25};
        // Each entry is a little-endian 32-bit two's complement integer followed by i % 11. For
        // the ten entries here that byte is 0..9.
        for (unsigned i = 0; i < std::size(ints); ++i) {
            append_u32(grid, static_cast<std::uint32_t>(ints[i]));
            grid.push_back(static_cast<std::uint8_t>(i % 11));
        }
        save("round_trip", "grid-" + code, grid);

        // Mode 2: small integers with runs of every length around 3.
        std::vector<std::uint8_t> small{static_cast<std::uint8_t>(slot + 24),
                                        1, 1, 2, 2, 3, 3, 3, 0, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 7, 7};
        save("round_trip", "small-" + code, small);

        // Mode 3: single-precision bit patterns, NaNs and subnormals included.
        std::vector<std::uint8_t> singles{static_cast<std::uint8_t>(slot + 36)};
        for (std::uint32_t bits : {0x3F800000u, 0xC0000000u, 0x7FC00000u, 0xFF800001u, 0x00000001u, 0x7F7FFFFFu})
            append_u32(singles, bits);
        save("round_trip", "singles-" + code, singles);
    }
}

}  // namespace

// Exit status 2 for bad usage. Failures inside the helpers exit with status 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    out_dir = argv[1];
    make_dir(out_dir);
    // The three target directories must exist before any save, and seeds are written in their
    // grouping order.
    for (const char* target : {"read_matrix", "decode_row", "round_trip"}) make_dir(out_dir + "/" + target);
    write_file_seeds();
    write_decoder_only_seeds();
    write_round_trip_seeds();
    std::printf("wrote %d seed files to %s\n", written, out_dir.c_str());
    return 0;
}
