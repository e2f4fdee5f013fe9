// Tests of the one loop over stored bytes: what it hands on, why it says a
// copy failed, and that every entry it begins it ends, with a decoder of
// the test's own.
#include "platform/decoding.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A decoder that passes bytes on as they are, failing as told.
struct Fake {
  int fail_decode_with = -1;  // -1: decode passes; else errno to set
  bool end_passes = true;
  int begun = 0;
  int ended = 0;
};
Fake fake;
int context_made;

void* make_context() {
  return &context_made;
}
bool begin(void*, int64_t, int, const DecodingPrefix&) {
  fake.begun++;
  return true;
}
bool decode(void*, const void* bytes, int count, bool (*output)(void*, const void*, int),
            void* sink) {
  if (fake.fail_decode_with >= 0) {
    errno = fake.fail_decode_with;
    return false;
  }
  return output(sink, bytes, count);
}
bool end(void*) {
  fake.ended++;
  return fake.end_passes;
}
const Decoder FAKE_DECODER = {make_context, begin, decode, end, nullptr, nullptr, nullptr, nullptr};

struct Source {
  std::string bytes;
  size_t cut = std::string::npos;  // reads end here
};

int read_source(void* reader, int64_t offset, void* buffer, int count) {
  const Source* source = static_cast<const Source*>(reader);
  size_t end = std::min(source->cut, source->bytes.size());
  size_t at = static_cast<size_t>(offset);
  if (at >= end) {
    return 0;
  }
  size_t got = std::min(static_cast<size_t>(count), end - at);
  std::memcpy(buffer, source->bytes.data() + at, got);
  return static_cast<int>(got);
}

struct Sink {
  std::string bytes;
  int error = 0;  // set: output refuses with it
};

bool to_sink(void* sink, const void* bytes, int count) {
  Sink* into = static_cast<Sink*>(sink);
  if (into->error != 0) {
    return false;
  }
  into->bytes.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
  return true;
}

TEST(DecodingTest, TheLoopTellsWhyACopyFailed) {
  struct Case {
    const char* what;
    bool decoder;
    bool encoded;
    int fail_decode_with;
    bool end_passes;
    size_t cut;
    int output_error;
    int expected;
  };
  const Case cases[] = {
      {"stored bytes passed on", false, false, -1, true, std::string::npos, 0, 0},
      {"encoded bytes decoded", true, true, -1, true, std::string::npos, 0, 0},
      {"encoded bytes with no decoder", false, true, -1, true, std::string::npos, 0,
       CAUSE_NO_DECODER},
      {"bytes that do not decode", true, true, 0, true, std::string::npos, 0, CAUSE_UNDECODABLE},
      {"a decoder without memory", true, true, ENOMEM, true, std::string::npos, 0, ENOMEM},
      {"a frame left open at the end", true, true, -1, false, std::string::npos, 0,
       CAUSE_UNDECODABLE},
      {"the bytes end first", true, true, -1, true, 5000, 0, EIO},
      {"the output fails", false, false, -1, true, std::string::npos, ENOSPC, ENOSPC},
      {"the output fails while decoding", true, true, -1, true, std::string::npos, ENOSPC, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use_decoder(c.decoder ? &FAKE_DECODER : nullptr);
    fake.fail_decode_with = c.fail_decode_with;
    fake.end_passes = c.end_passes;
    Source source;
    source.bytes = std::string(10000, 'x');
    source.cut = c.cut;
    Sink sink;
    sink.error = c.output_error;
    char buffer[1024];
    int64_t done = -1;
    StoredCopy copy = {read_source,
                       &source,
                       0,
                       10000,
                       buffer,
                       sizeof buffer,
                       c.encoded ? 10000 : -1,
                       NO_PREFIX,
                       -1,
                       MAIN_THREAD_SLOT,
                       to_sink,
                       &sink,
                       &sink.error,
                       &done,
                       nullptr,
                       nullptr};
    fake.begun = fake.ended = 0;
    EXPECT_EQ(copy_stored_bytes(copy), c.expected);
    // However the entry went, it is ended: what its beginning took (a
    // prefix another thread may wait for) is given back.
    EXPECT_EQ(fake.ended, fake.begun);
    if (c.expected == 0) {
      EXPECT_EQ(sink.bytes, source.bytes);
      EXPECT_EQ(done, 10000);
    }
  }
  use_decoder(nullptr);
}

}  // namespace
