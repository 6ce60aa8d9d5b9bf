// The header records: framing, the tolerant grammars of PAR and MVR, the
// lossy text of banner and run id, and the exact bytes written for a Header.
// The parsers work on one record's payload and report no offset; read_header
// attaches the position reached, which is always the end of the record.
#include "header.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "utf8.hpp"

namespace tessera {
namespace {

// ---- UTF-8 ----------------------------------------------------------------

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    // A span is valid when every non-ASCII sequence passes utf8_step; ASCII bytes step one at a
    // time, the first invalid sequence rejects the whole span, and an empty span is valid.
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    while (p != end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Utf8Step step = utf8_step(p, end);
        if (!step.valid) return false;
        p += step.length;
    }
    return true;
}

// Text of a banner or run-id record: the payload up to its first NUL,
// decoded with every invalid sequence replaced by U+FFFD.
std::string decode_header_text(std::span<const std::uint8_t> payload) {
    // memchr needs a valid pointer even for a zero size, and an empty span's data may be null, so
    // the empty case skips the call.
    const void* nul = payload.empty() ? nullptr : std::memchr(payload.data(), 0, payload.size());
    const std::uint8_t* p = payload.data();
    const std::uint8_t* end =
        nul != nullptr ? static_cast<const std::uint8_t*>(nul) : payload.data() + payload.size();
    std::string out;
    // Only a hint: the output can outgrow it, since a replacement takes three bytes where the
    // invalid sequence may have taken one.
    out.reserve(static_cast<std::size_t>(end - p));
    while (p != end) {
        const std::uint8_t* run = p;
        while (p != end && *p < 0x80) ++p;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        const Utf8Step step = utf8_step(p, end);
        if (step.valid)
            out.append(reinterpret_cast<const char*>(p), step.length);
        else
            out.append("\xEF\xBF\xBD");
        // The pointer advances by the step's length whether or not the sequence was valid, so each
        // invalid sequence yields one U+FFFD.
        p += step.length;
    }
    return out;
}

// ---- tokens and numbers ---------------------------------------------------

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An optional '+', then one or more decimal digits (leading zeros allowed),
// with a value of at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    // For example, with max 255, "+0255" gives 255. "300" fails once the value passes 30 to 300.
    // "+" alone is empty after the sign and fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > max) return std::nullopt;  // so value * 10 never overflows
    }
    return value;
}

// Vertical tab is not a separator here, so it stays inside a token.
bool is_par_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Non-empty tokens between NUL bytes.
class NulTokens {
public:
    // The tokens are views into the payload, which must outlive them.
    explicit NulTokens(std::span<const std::uint8_t> bytes) : rest_(as_text(bytes)) {}

    // Runs of NULs are skipped, so empty tokens never appear. A final token with no NUL after it
    // is still returned, because find gives npos and substr takes the rest.
    std::optional<std::string_view> next() {
        while (!rest_.empty() && rest_.front() == '\0') rest_.remove_prefix(1);
        if (rest_.empty()) return std::nullopt;
        const std::size_t stop = rest_.find('\0');
        const std::string_view token = rest_.substr(0, stop);
        rest_.remove_prefix(token.size());
        return token;
    }

private:
    std::string_view rest_;
};

// Attaches the source's current position; after a whole record has been read, that is the record's
// end.
Error record_error(Error error, const ByteSource& source) { return std::move(error).with_offset(source.position()); }

// ---- encoding -------------------------------------------------------------

void append_text(ByteBuffer& buf, std::string_view text) { buf.append(text.data(), text.size()); }

void append_decimal(ByteBuffer& buf, std::uint64_t value) {
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 20 digits hold any 64-bit value
    buf.append(digits, static_cast<std::size_t>(end - digits));
}

// Frames the assembled payload as one record of `out`.
void emit_record(ByteBuffer& out, const ByteBuffer& payload) {
    // The length field counts its own four bytes. For example, the ROW marker's 4-byte payload is
    // framed as 8, then the payload.
    store_u32le(out.extend(4), static_cast<std::uint32_t>(payload.size() + 4));
    out.append(payload.view());
}

// The text, then a NUL unless the text already ends with one.
void append_nul_terminated(ByteBuffer& buf, std::string_view text) {
    append_text(buf, text);
    // "abc" becomes "abc\0", "abc\0" is written unchanged, and an empty text becomes a single NUL.
    if (text.empty() || text.back() != '\0') buf.push_back(0);
}

}  // namespace

Result<void> read_header_record(ByteSource& source, std::uint8_t record, ByteBuffer& payload) {
    std::uint8_t length_field[4];
    TESSERA_TRY(source.read_exact(length_field, sizeof length_field));
    const std::uint32_t length = load_u32le(length_field);
    // A length below 4 could not hold its own field. A length of exactly 4 gives an empty payload.
    // The error's offset is just after the length field.
    if (length < 4 || length > kMaxHeaderRecordLength) [[unlikely]]
        return std::unexpected(record_error(Error::invalid_header_length(record, length), source));

    // The length is bounded before anything is allocated for it. Growing an
    // undersized buffer by replacement rather than doubling keeps the
    // allocation at the record's own size, at most 1 MiB.
    const std::size_t size = length - 4;
    if (payload.capacity() < size) payload = ByteBuffer(size);
    // Cleared after any replacement, so extend(size) yields exactly the payload's bytes for
    // read_exact to fill.
    payload.clear();
    return source.read_exact(payload.extend(size), size);
}

Result<ParValues> parse_par(std::span<const std::uint8_t> payload) {
    // Only the bytes before the first NUL are parsed, and only they are checked as UTF-8; anything
    // after is ignored.
    if (const void* nul = payload.empty() ? nullptr : std::memchr(payload.data(), 0, payload.size()))
        payload = payload.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - payload.data()));
    if (!is_valid_utf8(payload)) return std::unexpected(Error::invalid_par("non-UTF-8 payload"));

    std::optional<std::uint32_t> zones;
    std::optional<std::uint32_t> tables;
    std::string_view rest = as_text(payload);
    for (;;) {
        while (!rest.empty() && is_par_space(rest.front())) rest.remove_prefix(1);
        if (rest.empty()) break;
        std::size_t stop = 0;
        while (stop < rest.size() && !is_par_space(rest[stop])) ++stop;
        const std::string_view token = rest.substr(0, stop);
        rest.remove_prefix(stop);

        // If a key appears more than once, the last valid value wins, but an invalid value
        // anywhere fails the record. "Zones=" with nothing after it fails as empty.
        if (token.size() >= 6 && token.starts_with("Zones=")) {
            const std::string_view value = token.substr(6);
            zones = parse_decimal(value, 65535);
            if (!zones) return std::unexpected(Error::invalid_par("invalid Zones value: " + std::string(value)));
        } else if (token.size() == 1) {
            continue;
        } else if (token.starts_with("M=")) {
            const std::string_view value = token.substr(2);
            tables = parse_decimal(value, 255);
            if (!tables) return std::unexpected(Error::invalid_par("invalid M value: " + std::string(value)));
        }
    }
    // Missing keys are reported before zero values. For example, "PAR Zones=0 M=3" gives "Zones
    // must be > 0".
    if (!zones) return std::unexpected(Error::invalid_par("missing Zones= token"));
    if (!tables) return std::unexpected(Error::invalid_par("missing M= token"));
    if (*zones == 0) return std::unexpected(Error::invalid_par("Zones must be > 0"));
    if (*tables == 0) return std::unexpected(Error::invalid_par("M must be > 0"));
    // The narrowing casts lose nothing: parse_decimal bounded the values to 65535 and 255.
    return ParValues{static_cast<std::uint16_t>(*zones), static_cast<std::uint8_t>(*tables)};
}

Result<std::vector<TableDef>> parse_mvr(std::span<const std::uint8_t> payload, std::uint8_t table_count) {
    NulTokens tokens(payload);
    const std::optional<std::string_view> first = tokens.next();
    if (!first) return std::unexpected(Error::invalid_mvr("empty MVR payload"));
    // The UTF-8 check comes before the prefix check, so a non-UTF-8 first token reports that
    // rather than a missing prefix.
    if (!is_valid_utf8(as_bytes(*first))) return std::unexpected(Error::invalid_mvr("non-UTF-8 first token"));
    if (!first->starts_with("MVR ")) return std::unexpected(Error::invalid_mvr("missing MVR prefix"));

    const std::string_view count_text = first->substr(4);
    const std::optional<std::uint32_t> count = parse_decimal(count_text, 255);
    if (!count) return std::unexpected(Error::invalid_mvr("invalid MVR count: " + std::string(count_text)));
    // The declared count must equal PAR's M; the cast cannot truncate, since the count is at most
    // 255.
    if (*count != table_count)
        return std::unexpected(Error::table_count_mismatch(table_count, static_cast<std::uint8_t>(*count)));

    std::vector<TableDef> tables;
    tables.reserve(table_count);
    // Exactly table_count tokens are consumed. Indexes are 1-based in token order.
    while (tables.size() < table_count) {
        const std::optional<std::string_view> token = tokens.next();
        if (!token)
            return std::unexpected(Error::invalid_mvr("expected " + std::to_string(table_count) +
                                                      " table tokens, got " + std::to_string(tables.size())));
        if (!is_valid_utf8(as_bytes(*token))) return std::unexpected(Error::invalid_mvr("non-UTF-8 table token"));
        // The split is at the last '=', so a name may itself hold '='. For example, "x=y=Z" gives
        // the name "x=y" and the type text "Z". An empty name passes here.
        const std::size_t eq = token->rfind('=');
        if (eq == std::string_view::npos)
            return std::unexpected(Error::invalid_mvr("table token missing '=': " + std::string(*token)));
        const std::string_view type_text = token->substr(eq + 1);
        const std::optional<TypeCode> type_code =
            type_text.size() == 1 ? TypeCode::from_char(type_text[0]) : std::nullopt;
        if (!type_code) return std::unexpected(Error::invalid_type_code(std::string(type_text)));
        tables.push_back(TableDef{std::string(token->substr(0, eq)), *type_code,
                                  static_cast<std::uint8_t>(tables.size() + 1)});
    }
    if (tokens.next())
        return std::unexpected(
            Error::invalid_mvr("expected " + std::to_string(table_count) + " table tokens, got more"));
    return tables;
}

Result<HeaderRead> read_header(ByteSource& source) {
    // One payload buffer is reused across the five records; it is only replaced when a larger
    // record needs more room.
    ByteBuffer payload;
    HeaderRead out{};

    TESSERA_TRY(read_header_record(source, 1, payload));
    out.header.banner = decode_header_text(payload.view());

    TESSERA_TRY(read_header_record(source, 2, payload));
    out.header.run_id = decode_header_text(payload.view());
    // Only one "ID=" prefix is removed. "ID=ID=x" reads as "ID=x", and a run id without the prefix
    // is kept whole.
    if (out.header.run_id.starts_with("ID=")) out.header.run_id.erase(0, 3);

    TESSERA_TRY(read_header_record(source, 3, payload));
    auto par = parse_par(payload.view());
    // Parse errors get the position at the end of the PAR record, since the whole record was read
    // first.
    if (!par) return std::unexpected(record_error(std::move(par).error(), source));
    out.header.zone_count = par->zone_count;

    TESSERA_TRY(read_header_record(source, 4, payload));
    auto tables = parse_mvr(payload.view(), par->table_count);
    if (!tables) return std::unexpected(record_error(std::move(tables).error(), source));
    out.header.tables = std::move(*tables);

    TESSERA_TRY(read_header_record(source, 5, payload));
    static constexpr std::uint8_t kRowMarker[4] = {'R', 'O', 'W', 0};
    // The marker payload must be exactly these four bytes; any trailing byte is rejected.
    if (payload.size() != sizeof kRowMarker || std::memcmp(payload.data(), kRowMarker, sizeof kRowMarker) != 0)
        return std::unexpected(record_error(Error::missing_row_marker(), source));

    // Rows start right after the marker record.
    out.data_start = source.position();
    return out;
}

void encode_header(const Header& header, ByteBuffer& out) {
    // The scratch buffer is cleared before each record, so each emit_record frames one record's
    // text.
    ByteBuffer text(256);

    // A banner holding a NUL is written whole, but decode_header_text reads it back only up to
    // that NUL.
    append_nul_terminated(text, header.banner);
    emit_record(out, text);

    text.clear();
    append_text(text, "ID=");
    append_nul_terminated(text, header.run_id);
    emit_record(out, text);

    // The table count is written from the list itself, so that a list no
    // reader could accept is visible as such rather than wrapped to a u8.
    text.clear();
    // This gives, for example, "PAR Zones=12 M=2" and a NUL; parse_par skips the "PAR" token
    // because it carries neither key.
    append_text(text, "PAR Zones=");
    append_decimal(text, header.zone_count);
    append_text(text, " M=");
    append_decimal(text, header.tables.size());
    text.push_back(0);
    emit_record(out, text);

    text.clear();
    append_text(text, "MVR ");
    append_decimal(text, header.tables.size());
    // The count shares the first NUL-delimited token with "MVR ", which is where parse_mvr looks
    // for it. Each table then follows as name, '=', a one-character type code and a NUL.
    text.push_back(0);
    for (const TableDef& table : header.tables) {
        append_text(text, table.name);
        text.push_back('=');
        text.push_back(static_cast<std::uint8_t>(table.type_code.to_char()));
        text.push_back(0);
    }
    emit_record(out, text);

    text.clear();
    // The explicit length keeps the NUL; a bare literal converted to string_view would stop before
    // it and give only three bytes.
    append_text(text, std::string_view("ROW\0", 4));
    emit_record(out, text);
}

}  // namespace tessera
