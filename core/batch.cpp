// RowFramer: batches of framed records. The reader does the framing, so a
// batch ends exactly where a record-by-record read would stop, with the same
// error; the framer only decides what to keep and where a batch is full.
#include "batch.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "format.hpp"

namespace tessera {

Result<RowFramer> RowFramer::open(ByteSource source) {
    const bool lends = source.in_memory();
    TESSERA_ASSIGN(MatrixReader reader, MatrixReader::open(std::move(source)));
    return RowFramer(std::move(reader), lends);
}

RowFramer::RowFramer(MatrixReader reader, bool lends) : reader_(std::move(reader)), lends_(lends) {
    kept_.fill(true);
}

void RowFramer::fill(RowBatch& batch, const BatchLimits& limits) {
    batch.rows_.clear();
    batch.bytes_.clear();
    batch.origins_ = 0;
    batch.at_end_ = false;
    batch.failure_.reset();
    if (failure_) {
        batch.failure_ = failure_;
        return;
    }
    const std::size_t max_rows = limits.rows == 0 ? 1 : limits.rows;
    batch.rows_.reserve(max_rows);
    // A file's bytes are read into the batch's window and lent from there,
    // not copied again. The batch ends once it has framed `ahead` bytes of
    // the window (or the limits' payload); the record that crosses that
    // mark still fits, and the reads stop there, so that the next batch's
    // window starts with little or nothing to move over.
    const std::size_t ahead = std::max(limits.payload_bytes, kIoBufferSize);
    if (!lends_) {
        const std::size_t need = ahead + kRecordPrefixSize + kMaxPayloadLength;
        if (batch.window_.capacity() < need) {
            // The bytes the source read ahead may lie in this very window
            // (the batch framed last); growing it in place could move them
            // away under the source. The new window takes them while the
            // old one still holds them.
            ByteBuffer grown(need);
            reader_.read_into({grown.data(), grown.capacity()}, ahead);
            batch.window_ = std::move(grown);
        } else {
            reader_.read_into({batch.window_.data(), batch.window_.capacity()}, ahead);
        }
    }
    const auto window = reinterpret_cast<std::uintptr_t>(batch.window_.data());
    const std::size_t window_size = batch.window_.capacity();
    const auto in_window = [&](const std::uint8_t* p) {
        return reinterpret_cast<std::uintptr_t>(p) - window < window_size;
    };

    const std::uint8_t last_table = reader_.header().table_count();
    std::size_t bytes = 0;
    std::uint32_t origins = 0;
    for (;;) {
        auto record = reader_.next_record();
        if (!record) [[unlikely]] {
            failure_ = std::move(record).error();
            batch.failure_ = failure_;
            return;
        }
        if (!*record) {
            batch.at_end_ = true;
            return;
        }
        const RowRecord& r = **record;
        if (kept_[r.table]) {
            std::span<const std::uint8_t> payload = reader_.payload();
            if (!lends_ && !payload.empty() && !in_window(payload.data())) {
                // Sized before the first copy, so that appending never moves
                // the payloads already copied.
                if (batch.bytes_.empty()) batch.bytes_.reserve(limits.payload_bytes + kMaxPayloadLength);
                std::uint8_t* copy = batch.bytes_.extend(payload.size());
                std::memcpy(copy, payload.data(), payload.size());
                payload = {copy, payload.size()};
            }
            batch.rows_.push_back(FramedRow{r.origin, r.table, r.start, payload});
            bytes += payload.size();
        }
        reader_.advance();
        if (r.table == last_table) batch.origins_ = ++origins;
        if (batch.rows_.size() >= max_rows || bytes >= limits.payload_bytes ||
            (limits.origins != 0 && origins >= limits.origins) || (!lends_ && reader_.window_used() >= ahead))
            return;
    }
}

void RowFramer::resume_at(std::uint16_t origin, std::uint64_t offset) {
    reader_.resume_at(origin, offset);
    failure_.reset();
}

Result<std::vector<std::uint64_t>> RowFramer::origin_starts() {
    if (failure_) return std::unexpected(*failure_);
    std::vector<std::uint64_t> starts;
    const std::uint16_t from = reader_.next_origin();
    const std::uint16_t zones = reader_.header().zone_count;
    starts.reserve(zones >= from ? static_cast<std::size_t>(zones - from) + 2 : 1);
    for (;;) {
        auto record = reader_.next_record();
        if (!record) [[unlikely]] {
            failure_ = record.error();
            return std::unexpected(std::move(record).error());
        }
        if (!*record) break;
        if ((*record)->table == 1) starts.push_back((*record)->start);
        reader_.advance();
    }
    starts.push_back(reader_.position());
    return starts;
}

Result<OriginIndex> index_origins(ByteSource source) {
    TESSERA_ASSIGN(RowFramer framer, RowFramer::open(std::move(source)));
    TESSERA_ASSIGN(std::vector<std::uint64_t> starts, framer.origin_starts());
    return OriginIndex{framer.header(), std::move(starts)};
}

}  // namespace tessera
