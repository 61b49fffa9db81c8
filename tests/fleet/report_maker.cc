// Makes a report.html from a results.jsonl, as the fleet does at the end of a
// run, for the browser's test of the page: a board name the fleet refuses to
// play can be given to the report this way.
//   fleet-report-maker RESULTS REPORT
#include <cstdio>
#include <string>

#include "html_report.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: fleet-report-maker RESULTS REPORT\n", stderr);
    return 2;
  }
  report_facts facts;
  facts.script = "script.xml";
  facts.start = 0;
  facts.elapsed_ms = 1000;
  facts.options = {{"jobs", "1"}};
  std::string err;
  if (write_report_file(argv[1], argv[2], facts, &err)) return 0;
  fprintf(stderr, "fleet-report-maker: %s\n", err.c_str());
  return 1;
}
