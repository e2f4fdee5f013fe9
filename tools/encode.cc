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
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "installer/format/crc32c.h"
#include "installer/format/entry_attributes.h"

namespace {

// A batch holds at most this much data; at most this many threads compress
// it (a level-19 context takes tens of MiB).
const size_t BATCH_BYTES = 64u << 20;
const unsigned THREADS_MAX = 8;

struct Piece {
  // The entries whose data it holds: one entry's, or a group's, its
  // leader first.
  std::vector<size_t> entries;
  bool last;  // of its (first) entry
  std::vector<char> data;
  // An earlier file's bytes the frame is compressed after, if any.
  std::shared_ptr<const std::vector<char>> prefix;
  std::vector<char> frame;
  bool compressed = false;
};

// Where each entry being encoded stands.
struct EntryProgress {
  std::ifstream source;
  uint64_t read = 0;
  uint64_t stored = 0;
};

// Small files are compressed together, a group's data in one frame.
const uint64_t GROUP_FILE_MAX = 256 * 1024;
// Files up to this size are compared with the files before them.
const uint64_t REUSE_FILE_MAX = 64u << 20;
// A large file is tried after each of the large files just before it
// that a prefix can hold, by compressing its first frame quickly after
// each; the one that saves the most, at least a tenth, is its prefix. A
// file with a prefix is none itself.
const size_t PREFIX_CANDIDATES = 32;
const size_t PREFIX_CANDIDATES_FAST = 4;
const int PREFIX_TRIAL_LEVEL = 3;
const uint64_t PREFIX_GAIN_MIN_TENTHS = 1;
// A long prefix is found by what the files share rather than by trials
// (a quick level finds no match a few MiB back): each file's anchors, the
// places a rolling hash of the 64 bytes before them picks, one in about
// ANCHOR_SPACING bytes, are compared with those of the files before it.
// The file sharing the most, at least a twentieth of them (programs built
// from much the same sources for two machines share about a twelfth, and
// their second compresses to 60 % after the first), is its prefix; a
// prefix may decode after one of its own (which has none).
const uint64_t ANCHOR_SPACING = 4096;
const uint64_t SHARED_ANCHORS_MIN_TWENTIETHS = 1;

// The rolling hash's table: fixed pseudo-random words, the same every run.
struct GearTable {
  uint64_t words[256];
  GearTable() {
    uint64_t state = 0x9E3779B97F4A7C15u;
    for (uint64_t& word : words) {
      state += 0x9E3779B97F4A7C15u;
      uint64_t mixed = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9u;
      mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
      word = mixed ^ (mixed >> 31);
    }
  }
};

// A file's anchors: the hash at each, sorted, each once.
bool find_anchors(const ManifestEntry& entry, std::vector<uint64_t>* anchors, std::string* error) {
  static const GearTable gear;
  std::ifstream source(entry.source, std::ios::binary);
  std::vector<char> piece(1 << 20);
  uint64_t hash = 0;
  for (uint64_t read = 0; read < entry.data_size;) {
    size_t part = static_cast<size_t>(std::min<uint64_t>(entry.data_size - read, piece.size()));
    source.read(piece.data(), static_cast<std::streamsize>(part));
    if (static_cast<size_t>(source.gcount()) != part) {
      *error = entry.source + " is shorter than when it was checked";
      return false;
    }
    for (size_t i = 0; i < part; i++) {
      hash = (hash << 1) + gear.words[static_cast<unsigned char>(piece[i])];
      if (hash % ANCHOR_SPACING == 0) {
        anchors->push_back(hash);
      }
    }
    read += part;
  }
  std::sort(anchors->begin(), anchors->end());
  anchors->erase(std::unique(anchors->begin(), anchors->end()), anchors->end());
  return true;
}

// A piece's frame: data compressed at level, after prefix where given.
bool compress_piece(ZSTD_CCtx* context, int level, const char* data, size_t size,
                    const std::vector<char>* prefix, std::vector<char>* frame) {
  ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  int64_t prefix_length = prefix != 0 ? static_cast<int64_t>(prefix->size()) : 0;
  ZSTD_CCtx_setParameter(
      context, ZSTD_c_windowLog,
      prefix != 0 ? encoded_prefix_window_log(prefix_length) : ENCODED_WINDOW_LOG_MAX);
  // The match finder of the level reaches a few MiB back; a long prefix is
  // searched for long matches as well, all of it.
  ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching,
                         prefix_length > ENCODED_PREFIX_MAX ? 1 : 0);
  if (prefix != 0 && ZSTD_isError(ZSTD_CCtx_refPrefix(context, prefix->data(), prefix->size()))) {
    return false;
  }
  frame->resize(ZSTD_compressBound(size));
  size_t compressed = ZSTD_compress2(context, frame->data(), frame->size(), data, size);
  frame->resize(ZSTD_isError(compressed) ? 0 : compressed);
  return !ZSTD_isError(compressed);
}

// Runs work(i) for each i below count on up to THREADS_MAX threads, each
// with a compression context of its own.
template <typename Work>
void on_threads(size_t count, Work work) {
  std::atomic<size_t> next{0};
  auto run = [&]() {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      work(context.get(), i);
    }
  };
  unsigned threads = std::min<unsigned>(
      THREADS_MAX, std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                                   static_cast<unsigned>(count))));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; i++) {
    workers.emplace_back(run);
  }
  run();
  for (std::thread& worker : workers) {
    worker.join();
  }
}

class Encoder {
 public:
  Encoder(Manifest* manifest, int level, int scratch)
      : manifest_(manifest), level_(level), scratch_(scratch) {}

  bool run(std::string* error) {
    for (size_t index = 0; index < manifest_->entries.size(); index++) {
      ManifestEntry& entry = manifest_->entries[index];
      bool file = entry.record.type == REC_FILE && !entry.store && !entry.source.empty() &&
                  entry.data_size > 0 && !entry.reused;
      // Directories, links and files that reuse another's bytes may stand
      // among a group's files; anything else ends the group, so that no
      // command or mode switch falls between a group's files. A file whose
      // bytes others reuse is stored alone, where they can find them.
      bool passes =
          entry.record.type == REC_DIRECTORY || entry.record.type == REC_LINK || entry.reused;
      if (file && !entry.sparse && entry.data_size <= GROUP_FILE_MAX &&
          referenced_.count(index) == 0) {
        if (group_.data.size() + entry.data_size > ENCODED_FRAME_SIZE && !end_group(error)) {
          return false;
        }
        if (!read_whole(entry, &group_.data, error)) {
          return false;
        }
        group_.entries.push_back(index);
        continue;
      }
      if (!passes && !end_group(error)) {
        return false;
      }
      if (file && !add_pieces(index, error)) {
        return false;
      }
    }
    return end_group(error) && flush(error);
  }

  // Marks each file with the same bytes as an earlier one as reusing
  // that one's (which is then stored alone).
  bool find_reuse(std::string* error) {
    std::map<std::pair<uint64_t, uint32_t>, size_t> first;
    for (size_t index = 0; index < manifest_->entries.size(); index++) {
      ManifestEntry& entry = manifest_->entries[index];
      if (entry.record.type != REC_FILE || entry.source.empty() || entry.data_size == 0 ||
          entry.data_size > REUSE_FILE_MAX || entry.sparse) {
        continue;
      }
      std::vector<char> data;
      if (!read_whole(entry, &data, error)) {
        return false;
      }
      auto key = std::make_pair(entry.data_size, crc32c_update(0, data.data(), data.size()));
      auto [found, added] = first.emplace(key, index);
      if (added) {
        continue;
      }
      const ManifestEntry& earlier = manifest_->entries[found->second];
      std::vector<char> earlier_data;
      if (!read_whole(earlier, &earlier_data, error)) {
        return false;
      }
      if (earlier_data == data && earlier.store == entry.store) {
        entry.reused = true;
        reuse_of_[index] = found->second;
        referenced_.insert(found->second);
      }
    }
    return true;
  }

  // Picks each large file's prefix among the candidates just before it, if
  // one saves enough (see PREFIX_CANDIDATES).
  bool find_prefixes(size_t candidates, std::string* error) {
    struct Trial {
      size_t file;
      std::vector<size_t> candidates;
      std::vector<size_t> sizes;  // the first frame's: alone, then after each
      std::string error;
    };
    std::vector<Trial> trials;
    std::vector<size_t> earlier;
    for (size_t index = 0; index < manifest_->entries.size(); index++) {
      const ManifestEntry& entry = manifest_->entries[index];
      if (entry.record.type != REC_FILE || entry.source.empty() || entry.reused ||
          entry.data_size <= GROUP_FILE_MAX || entry.sparse) {
        continue;
      }
      if (!entry.store && !earlier.empty()) {
        size_t first = earlier.size() > candidates ? earlier.size() - candidates : 0;
        trials.push_back(
            {index, std::vector<size_t>(earlier.rbegin(), earlier.rend() - first), {}, ""});
      }
      if (entry.data_size <= ENCODED_PREFIX_MAX) {
        earlier.push_back(index);
      }
    }
    on_threads(trials.size(), [&](ZSTD_CCtx* context, size_t i) {
      Trial& trial = trials[i];
      std::vector<char> data;
      std::vector<char> frame;
      if (!read_start(manifest_->entries[trial.file], &data, &trial.error) ||
          !compress_piece(context, PREFIX_TRIAL_LEVEL, data.data(), data.size(), 0, &frame)) {
        return;
      }
      trial.sizes.push_back(frame.size());
      for (size_t candidate : trial.candidates) {
        std::vector<char> prefix;
        if (!read_whole(manifest_->entries[candidate], &prefix, &trial.error) ||
            !compress_piece(context, PREFIX_TRIAL_LEVEL, data.data(), data.size(), &prefix,
                            &frame)) {
          return;
        }
        trial.sizes.push_back(frame.size());
      }
    });
    for (const Trial& trial : trials) {
      if (!trial.error.empty()) {
        *error = trial.error;
        return false;
      }
      size_t best =
          trial.sizes.empty() ? 0 : trial.sizes[0] - trial.sizes[0] * PREFIX_GAIN_MIN_TENTHS / 10;
      for (size_t i = 0; i + 1 < trial.sizes.size(); i++) {
        size_t candidate = trial.candidates[i];
        if (trial.sizes[i + 1] < best && prefix_of_.count(candidate) == 0) {
          best = trial.sizes[i + 1];
          prefix_of_[trial.file] = candidate;
        }
      }
    }
    return true;
  }

  // Picks each large file's prefix among all the large files before it of
  // up to ENCODED_LONG_PREFIX_MAX, by the anchors they share (see
  // ANCHOR_SPACING).
  bool find_long_prefixes(std::string* error) {
    std::vector<size_t> large;
    for (size_t index = 0; index < manifest_->entries.size(); index++) {
      const ManifestEntry& entry = manifest_->entries[index];
      if (entry.record.type == REC_FILE && !entry.source.empty() && !entry.reused &&
          entry.data_size > GROUP_FILE_MAX && !entry.sparse) {
        large.push_back(index);
      }
    }
    std::vector<std::vector<uint64_t>> anchors(large.size());
    std::vector<std::string> errors(large.size());
    on_threads(large.size(), [&](ZSTD_CCtx*, size_t i) {
      find_anchors(manifest_->entries[large[i]], &anchors[i], &errors[i]);
    });
    for (const std::string& failed : errors) {
      if (!failed.empty()) {
        *error = failed;
        return false;
      }
    }
    // Each anchor's earlier files that may be a prefix, so that a file is
    // compared only with the files it shares an anchor with.
    std::unordered_map<uint64_t, std::vector<size_t>> files_with;
    std::vector<size_t> shared(large.size(), 0);
    for (size_t i = 0; i < large.size(); i++) {
      const ManifestEntry& entry = manifest_->entries[large[i]];
      if (!entry.store && !anchors[i].empty()) {
        std::vector<size_t> met;
        for (uint64_t anchor : anchors[i]) {
          auto found = files_with.find(anchor);
          if (found == files_with.end()) {
            continue;
          }
          for (size_t j : found->second) {
            if (shared[j]++ == 0) {
              met.push_back(j);
            }
          }
        }
        // The file sharing the most, the first of those that share as
        // much.
        size_t best = (anchors[i].size() * SHARED_ANCHORS_MIN_TWENTIETHS + 19) / 20;
        std::sort(met.begin(), met.end());
        for (size_t j : met) {
          if (shared[j] >= best) {
            best = shared[j] + 1;
            prefix_of_[large[i]] = large[j];
          }
          shared[j] = 0;
        }
      }
      // A prefix may have one of its own, which has none.
      auto own = prefix_of_.find(large[i]);
      if (entry.data_size <= static_cast<uint64_t>(ENCODED_LONG_PREFIX_MAX) &&
          (own == prefix_of_.end() || prefix_of_.count(own->second) == 0)) {
        for (uint64_t anchor : anchors[i]) {
          files_with[anchor].push_back(i);
        }
      }
    }
    return true;
  }

  // Gives each reusing file the offset and size of the bytes it reuses in
  // the script, whose first record is at first_record, and each file with
  // a prefix where the prefix's bytes are stored.
  void place_reuse(uint64_t first_record) {
    std::map<size_t, uint64_t> data_offset;
    std::map<size_t, EntryPrefix> prefix_at;
    uint64_t offset = first_record;
    for (size_t index = 0; index < manifest_->entries.size(); index++) {
      ManifestEntry& entry = manifest_->entries[index];
      auto prefix = prefix_of_.find(index);
      if (prefix != prefix_of_.end() && entry.encoded) {
        const ManifestEntry& earlier = manifest_->entries[prefix->second];
        // An earlier file that decodes after a prefix of its own gives
        // that as the prefix's own; one stored as it stands gives none.
        EntryPrefix inner = {{-1, 0}, 0, {-1, 0}, 0};
        auto own = prefix_at.find(prefix->second);
        if (own != prefix_at.end()) {
          inner = own->second;
        }
        prefix_at[index] = {{static_cast<int64_t>(data_offset[prefix->second]),
                             static_cast<int64_t>(earlier.stored_size())},
                            static_cast<int64_t>(earlier.data_size),
                            inner.stored,
                            inner.length};
        add_prefix(prefix_at[index], &entry);
      }
      auto reuse = reuse_of_.find(index);
      if (reuse != reuse_of_.end()) {
        const ManifestEntry& earlier = manifest_->entries[reuse->second];
        const StoredBytes reused = {static_cast<int64_t>(data_offset[reuse->second]),
                                    static_cast<int64_t>(earlier.stored_size())};
        set_attributes(&entry, 0, earlier.encoded ? &earlier.encoding : nullptr, &reused);
        if (prefix_at.count(reuse->second) != 0) {
          add_prefix(prefix_at[reuse->second], &entry);
        }
      }
      uint64_t records = RECORD_SIZE * (entry.attributes.size() + 1);
      data_offset[index] = offset + records;
      offset += records + entry.stored_size();
    }
  }

 private:
  // A file's first frame's worth of data.
  static bool read_start(const ManifestEntry& entry, std::vector<char>* data, std::string* error) {
    data->resize(static_cast<size_t>(std::min<uint64_t>(entry.data_size, ENCODED_FRAME_SIZE)));
    if (entry.sparse) {
      return read_sparse_data(entry, 0, data->data(), data->size(), error);
    }
    std::ifstream source(entry.source, std::ios::binary);
    source.read(data->data(), static_cast<std::streamsize>(data->size()));
    if (static_cast<size_t>(source.gcount()) != data->size()) {
      *error = entry.source + " is shorter than when it was checked";
      return false;
    }
    return true;
  }

  // Appends a small file's data, exactly as large as when it was checked.
  static bool read_whole(const ManifestEntry& entry, std::vector<char>* data, std::string* error) {
    std::ifstream source(entry.source, std::ios::binary);
    size_t at = data->size();
    data->resize(at + entry.data_size);
    source.read(data->data() + at, static_cast<std::streamsize>(entry.data_size));
    if (!source || static_cast<uint64_t>(source.gcount()) != entry.data_size ||
        source.peek() != std::ifstream::traits_type::eof()) {
      *error = entry.source + " is not " + std::to_string(entry.data_size) +
               " bytes long as when it was checked";
      return false;
    }
    return true;
  }

  // The group so far goes into the batch: as a piece of its own for one
  // file alone.
  bool end_group(std::string* error) {
    if (group_.entries.empty()) {
      return true;
    }
    group_.last = true;
    batch_bytes_ += group_.data.size();
    batch_.push_back(std::move(group_));
    group_ = Piece();
    return batch_bytes_ < BATCH_BYTES || flush(error);
  }

  // A large file's data in pieces of ENCODED_FRAME_SIZE.
  bool add_pieces(size_t index, std::string* error) {
    ManifestEntry& entry = manifest_->entries[index];
    EntryProgress& progress = progress_[index];
    progress.source.open(entry.source, std::ios::binary);
    if (!progress.source) {
      *error = "cannot read " + entry.source + ": " + std::strerror(errno);
      return false;
    }
    std::shared_ptr<std::vector<char>> prefix;
    auto prefixed = prefix_of_.find(index);
    if (prefixed != prefix_of_.end()) {
      prefix = std::make_shared<std::vector<char>>();
      if (!read_whole(manifest_->entries[prefixed->second], prefix.get(), error)) {
        return false;
      }
    }
    // A flush settles the entry once its last piece is in: its progress is
    // gone then.
    for (bool last = false; !last;) {
      Piece piece;
      piece.entries = {index};
      piece.prefix = prefix;
      uint64_t left = entry.data_size - progress.read;
      piece.data.resize(static_cast<size_t>(std::min<uint64_t>(left, ENCODED_FRAME_SIZE)));
      if (entry.sparse) {
        if (!read_sparse_data(entry, progress.read, piece.data.data(), piece.data.size(), error)) {
          return false;
        }
      } else {
        progress.source.read(piece.data.data(), static_cast<std::streamsize>(piece.data.size()));
      }
      if (!entry.sparse && static_cast<size_t>(progress.source.gcount()) != piece.data.size()) {
        *error = entry.source + " is shorter than when it was checked";
        return false;
      }
      progress.read += piece.data.size();
      last = piece.last = progress.read == entry.data_size;
      if (last && !entry.sparse && progress.source.peek() != std::ifstream::traits_type::eof()) {
        *error = entry.source +
                 " is longer than when it was checked (it changed while it was "
                 "packed, or reads on past its size)";
        return false;
      }
      if (last) {
        progress.source.close();
      }
      batch_bytes_ += piece.data.size();
      batch_.push_back(std::move(piece));
      if (batch_bytes_ >= BATCH_BYTES && !flush(error)) {
        return false;
      }
    }
    return true;
  }

  // Compresses the batch's pieces on the threads, then writes their frames
  // in order, and settles every entry whose last piece is among them.
  bool flush(std::string* error) {
    std::vector<Piece>* batch = &batch_;
    on_threads(batch->size(), [&](ZSTD_CCtx* context, size_t i) {
      Piece& piece = (*batch)[i];
      piece.compressed = compress_piece(context, level_, piece.data.data(), piece.data.size(),
                                        piece.prefix.get(), &piece.frame);
    });
    for (Piece& piece : *batch) {
      ManifestEntry& entry = manifest_->entries[piece.entries[0]];
      if (!piece.compressed) {
        *error = "cannot compress " + entry.source;
        return false;
      }
      uint64_t offset = scratch_end_;
      if (pwrite(scratch_, piece.frame.data(), piece.frame.size(), static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(piece.frame.size())) {
        *error = std::string("cannot write the compressed data: ") + std::strerror(errno);
        return false;
      }
      scratch_end_ += piece.frame.size();
      if (piece.entries.size() > 1) {
        settle_group(piece, offset);
        continue;
      }
      EntryProgress& progress = progress_[piece.entries[0]];
      if (progress.stored == 0) {
        entry.encoded_offset = offset;
      }
      progress.stored += piece.frame.size();
      if (piece.last) {
        if (progress.stored < entry.data_size) {
          encode_as(&entry, progress.stored, {static_cast<int64_t>(entry.data_size), 0, false});
        }
        progress_.erase(piece.entries[0]);
      }
    }
    batch->clear();
    batch_bytes_ = 0;
    return true;
  }

  // A group whose frame came out smaller than its files: the leader holds
  // the frame, the others none.
  void settle_group(const Piece& piece, uint64_t offset) {
    if (piece.frame.size() >= piece.data.size()) {
      return;
    }
    const int64_t size = static_cast<int64_t>(piece.data.size());
    for (size_t i = 0; i < piece.entries.size(); i++) {
      ManifestEntry& entry = manifest_->entries[piece.entries[i]];
      const int64_t length = static_cast<int64_t>(entry.data_size);
      if (i == 0) {
        entry.encoded_offset = offset;
        encode_as(&entry, piece.frame.size(), {length, size, false});
      } else {
        encode_as(&entry, 0, {length, 0, true});
      }
    }
  }

  // An entry stored as stored bytes of an encoding.
  static void encode_as(ManifestEntry* entry, uint64_t stored, const EntryEncoding& encoding) {
    entry->encoded = true;
    entry->encoded_size = stored;
    entry->encoding = encoding;
    set_attributes(entry, stored, &encoding, nullptr);
  }

  // Its length field -1, the stored length carried, and the encoding and
  // what it reuses where there are those.
  static void set_attributes(ManifestEntry* entry, uint64_t stored, const EntryEncoding* encoding,
                             const StoredBytes* reused) {
    std::vector<InstallRecord>& attributes = entry->attributes;
    attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                    [](const InstallRecord& record) {
                                      return record.type == REC_ATTRIBUTE &&
                                             record_piece_kind(record) == ATTRIBUTE_LENGTH;
                                    }),
                     attributes.end());
    char length[LENGTH_TEXT_SIZE];
    format_length_text(static_cast<int64_t>(stored), length);
    add_entry_attribute(ATTRIBUTE_LENGTH, length, entry);
    if (encoding != nullptr) {
      char text[ENCODING_TEXT_SIZE];
      format_encoding(*encoding, text);
      add_entry_attribute(ATTRIBUTE_ENCODING, text, entry);
    }
    if (reused != nullptr) {
      char text[REUSE_TEXT_SIZE];
      format_reuse(*reused, text);
      add_entry_attribute(ATTRIBUTE_REUSE, text, entry);
    }
    entry->record.length = -1;
  }

  static void add_prefix(const EntryPrefix& prefix, ManifestEntry* entry) {
    char text[PREFIX_TEXT_SIZE];
    format_prefix(prefix, text);
    add_entry_attribute(ATTRIBUTE_PREFIX, text, entry);
  }

  std::set<size_t> referenced_;
  std::map<size_t, size_t> reuse_of_;
  std::map<size_t, size_t> prefix_of_;

  Manifest* manifest_;
  int level_;
  int scratch_;
  uint64_t scratch_end_ = 0;
  std::map<size_t, EntryProgress> progress_;
  std::vector<Piece> batch_;
  size_t batch_bytes_ = 0;
  Piece group_;
};

}  // namespace

bool encode_entries(Manifest* manifest, int level, bool long_prefixes, uint64_t first_record,
                    int scratch, std::string* error) {
  manifest->encoded_data = scratch;
  Encoder encoder(manifest, level, scratch);
  // The prefix trials compress the start of each large file after each of
  // the candidates before it: at the fast levels all 32 took most of the
  // time (8 x on a tree of binaries) for a few percent of size, so only
  // the nearest few are tried there.
  size_t candidates = level > ENCODE_LEVEL_FAST ? PREFIX_CANDIDATES : PREFIX_CANDIDATES_FAST;
  if (!encoder.find_reuse(error)) {
    return false;
  }
  bool prefixes_found =
      long_prefixes ? encoder.find_long_prefixes(error) : encoder.find_prefixes(candidates, error);
  if (!prefixes_found || !encoder.run(error)) {
    return false;
  }
  encoder.place_reuse(first_record);
  return true;
}
