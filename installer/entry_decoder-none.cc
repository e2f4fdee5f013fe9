// The plain stub's decoder: none, so that an installer with no encoded
// entry carries no decoder; see entry_decoder.h.
#include "installer/entry_decoder.h"
#include "installer/format/stub_kind.h"

const char STUB_KIND[] = "stub, decodes: nothing";

const Decoder* entry_decoder() {
  return 0;
}
