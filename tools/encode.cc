// Compressing an installer's files; see encode.h. The files' data is read
// in pieces of ENCODED_FRAME_SIZE, a batch of pieces at a time, each piece
// compressed into one frame on a thread of its own and the frames written
// to the scratch file in order; an entry's frames stand only when they are
// smaller than its data.
#include "tools/encode.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "installer/entry_attributes.h"

namespace {

// A batch holds at most this much data; at most this many threads compress
// it (a level-19 context takes tens of MiB).
const size_t BATCH_BYTES = 64u << 20;
const unsigned THREADS_MAX = 8;

struct Piece {
  size_t entry;
  bool last;  // of its entry
  std::vector<char> data;
  std::vector<char> frame;
  bool compressed = false;
};

// Where each entry being encoded stands.
struct EntryProgress {
  std::ifstream source;
  uint64_t read = 0;
  uint64_t stored = 0;
};

class Encoder {
 public:
  Encoder(Manifest* manifest, int level, int scratch)
      : manifest_(manifest), level_(level), scratch_(scratch) {}

  bool run(std::string* error) {
    std::vector<Piece> batch;
    size_t batch_bytes = 0;
    for (size_t index = 0; index < manifest_->entries.size(); index++) {
      ManifestEntry& entry = manifest_->entries[index];
      if (entry.record.type != REC_FILE || entry.store || entry.source.empty() ||
          entry.data_size == 0) {
        continue;
      }
      EntryProgress progress;
      progress.source.open(entry.source, std::ios::binary);
      if (!progress.source) {
        *error = "cannot read " + entry.source + ": " + std::strerror(errno);
        return false;
      }
      progress_[index] = std::move(progress);
      while (progress_[index].read < entry.data_size) {
        Piece piece;
        piece.entry = index;
        uint64_t left = entry.data_size - progress_[index].read;
        piece.data.resize(static_cast<size_t>(std::min<uint64_t>(left, ENCODED_FRAME_SIZE)));
        progress_[index].source.read(piece.data.data(),
                                     static_cast<std::streamsize>(piece.data.size()));
        if (static_cast<size_t>(progress_[index].source.gcount()) != piece.data.size()) {
          *error = entry.source + " is shorter than when it was checked";
          return false;
        }
        progress_[index].read += piece.data.size();
        piece.last = progress_[index].read == entry.data_size;
        if (piece.last && progress_[index].source.peek() != std::ifstream::traits_type::eof()) {
          *error = entry.source +
                   " is longer than when it was checked (it changed while it was "
                   "packed, or reads on past its size)";
          return false;
        }
        batch_bytes += piece.data.size();
        batch.push_back(std::move(piece));
        if (batch_bytes >= BATCH_BYTES) {
          if (!flush(&batch, error)) {
            return false;
          }
          batch_bytes = 0;
        }
      }
    }
    return flush(&batch, error);
  }

 private:
  // Compresses the batch's pieces on the threads, then writes their frames
  // in order, and settles every entry whose last piece is among them.
  bool flush(std::vector<Piece>* batch, std::string* error) {
    std::atomic<size_t> next{0};
    auto work = [&]() {
      std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level_);
      ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, ENCODED_WINDOW_LOG_MAX);
      for (size_t i; (i = next.fetch_add(1)) < batch->size();) {
        Piece& piece = (*batch)[i];
        piece.frame.resize(ZSTD_compressBound(piece.data.size()));
        size_t size = ZSTD_compress2(context.get(), piece.frame.data(), piece.frame.size(),
                                     piece.data.data(), piece.data.size());
        piece.compressed = !ZSTD_isError(size);
        piece.frame.resize(piece.compressed ? size : 0);
        piece.data.clear();
        piece.data.shrink_to_fit();
      }
    };
    unsigned threads = std::min<unsigned>(
        THREADS_MAX, std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                                     static_cast<unsigned>(batch->size()))));
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; i++) {
      workers.emplace_back(work);
    }
    work();
    for (std::thread& worker : workers) {
      worker.join();
    }
    for (Piece& piece : *batch) {
      ManifestEntry& entry = manifest_->entries[piece.entry];
      EntryProgress& progress = progress_[piece.entry];
      if (!piece.compressed) {
        *error = "cannot compress " + entry.source;
        return false;
      }
      if (progress.stored == 0) {
        entry.encoded_offset = scratch_end_;
      }
      if (pwrite(scratch_, piece.frame.data(), piece.frame.size(),
                 static_cast<off_t>(scratch_end_)) != static_cast<ssize_t>(piece.frame.size())) {
        *error = std::string("cannot write the compressed data: ") + std::strerror(errno);
        return false;
      }
      scratch_end_ += piece.frame.size();
      progress.stored += piece.frame.size();
      if (piece.last) {
        settle(&entry, progress.stored);
        progress_.erase(piece.entry);
      }
    }
    batch->clear();
    return true;
  }

  // An entry whose frames came out smaller than its data is stored as
  // them: its length field -1, the stored length and the encoding carried.
  static void settle(ManifestEntry* entry, uint64_t stored) {
    if (stored >= entry->data_size) {
      return;
    }
    entry->encoded = true;
    entry->encoded_size = stored;
    std::vector<InstallRecord>& attributes = entry->attributes;
    attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                    [](const InstallRecord& record) {
                                      return record.reserved >> 8 == ATTRIBUTE_LENGTH;
                                    }),
                     attributes.end());
    const std::string texts[] = {std::to_string(stored), std::string(ENCODING_ZSTD) + " " +
                                                             std::to_string(entry->data_size)};
    const int kinds[] = {ATTRIBUTE_LENGTH, ATTRIBUTE_ENCODING};
    for (int i = 0; i < 2; i++) {
      std::vector<InstallRecord> records(LONG_TEXT_PIECES_MAX);
      int count =
          encode_entry_attribute(kinds[i], texts[i].data(), texts[i].size(), records.data());
      attributes.insert(attributes.end(), records.begin(), records.begin() + count);
    }
    entry->record.length = -1;
  }

  Manifest* manifest_;
  int level_;
  int scratch_;
  uint64_t scratch_end_ = 0;
  std::map<size_t, EntryProgress> progress_;
};

}  // namespace

bool encode_entries(Manifest* manifest, int level, int scratch, std::string* error) {
  manifest->encoded_data = scratch;
  Encoder encoder(manifest, level, scratch);
  return encoder.run(error);
}
