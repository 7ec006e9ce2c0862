// Options files as the store reads them (with their migrations) and as the desktop program
// hands them over for installing. What the store writes back must read as the same record:
// nothing stored is lost by a load and a save.
#include "fuzz/fuzz_check.h"
#include "internal/client/options/options.h"

namespace {

using namespace qn;

std::string written(const options::OptionsStruct& o) {
  auto text = json::MarshalIndent(o, "\t");
  QN_FUZZ_CHECK(text.ok(), "loaded options cannot be saved");
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  fuzz::DecodeAndWriteBack<options::OptionsStruct>(text);  // an installed configuration

  bool migrated = false;
  auto loaded = options::DecodeOptionsFile(text, &migrated);
  if (!loaded.ok()) return 0;
  std::string saved = written(*loaded);
  bool migratedAgain = false;
  auto reloaded = options::DecodeOptionsFile(saved, &migratedAgain);
  QN_FUZZ_CHECK(reloaded.ok(), "saved options do not load");
  // The address loses one trailing "/" per load; nothing else may change.
  options::OptionsStruct expected = *loaded;
  if (migratedAgain) {
    QN_FUZZ_CHECK(expected.Api.ends_with('/'), "saved options migrate again");
    expected.Api.pop_back();
  }
  QN_FUZZ_CHECK(written(*reloaded) == written(expected), "a load and a save changed the options");
  return 0;
}
