// A libFuzzer target over the reading of a --resume file: the JSON lines of
// an earlier run, as parse_resume_text reads them, checked against a plain
// model of its rules (lines cut at line feeds, blank lines skipped, the first
// line that is not an object with a string "board" and a string "outcome"
// refused by its number, the last line of a board deciding whether it is
// done), so that a line read wrongly or a bad line let through stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "plan.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "resume_fuzzer: %s\n", what);
  abort();
}

// The model: the same answer, reached one line at a time.
struct model_answer {
  bool read = true;
  int bad_line = 0;
  std::map<std::string, bool> done;
};

model_answer model(std::string_view text) {
  model_answer a;
  int number = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    number++;
    bool blank = true;
    for (char c : line) blank = blank && (c == ' ' || c == '\t' || c == '\r');
    if (blank) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    bool good = j.is_object() && j.contains("board") && j["board"].is_string() &&
                j.contains("outcome") && j["outcome"].is_string();
    if (!good) {
      a.read = false;
      a.bad_line = number;
      return a;
    }
    std::string outcome = j["outcome"].get<std::string>();
    a.done[j["board"].get<std::string>()] = outcome == "ok" || outcome == "skipped";
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  resume_table done;
  int bad_line = 0;
  bool read = parse_resume_text(text, &done, &bad_line);
  model_answer want = model(text);
  check(read == want.read, "read or refused unlike the model");
  check(bad_line == want.bad_line, "a bad line's number unlike the model's");
  if (read) {
    std::map<std::string, bool> got(done.begin(), done.end());
    check(got == want.done, "boards done unlike the model's");
  }
  return 0;
}
