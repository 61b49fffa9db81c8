// The run's report.html, made from the run's JSON lines and its facts: the
// counts, a histogram of the boards' times and the failure groups as static
// HTML; every board's row in a JSON block that the page's script draws as a
// table, a page of rows at a time.
#include "html_report.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "fleet.h"
#include "run_dir.h"

// The page around the report's content, embedded by the build from
// src/fleet/report_page.html.
extern const char kReportPage[];

namespace {

// Where the content goes in the page.
constexpr char kPageMarker[] = "<!--veltrax:page-->";
// A failure group shows this many of its boards; the table finds them all.
constexpr size_t kGroupShown = 10;
// The histogram's bars.
constexpr int kBins = 20;

// The length of the UTF-8 character at text[i], or 0 when the bytes there are
// none (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF,
// or cut short).
size_t utf8_length(std::string_view text, size_t i) {
  // The caller guarantees that i is inside text; only the bytes after the first are checked
  // against the end.
  auto c = static_cast<unsigned char>(text[i]);
  size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes, which
  // is an overlong form.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After 0xE0 a second byte under 0xA0 would encode something below U+0800, which fits in two
    // bytes. After 0xED a second byte above 0x9F would land in the surrogates, which start at
    // U+D800.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // The same narrowing for four bytes: F0 90 80 80 is U+10000, the first character that needs
    // them, and F4 8F BF BF is U+10FFFF, the last one there is.
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // This has to come before the loop, which reads text[i + k] without a check of its own.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto d = static_cast<unsigned char>(text[i + k]);
    // Only the second byte has the narrowed range; the third and fourth may be any continuation
    // byte from 0x80 to 0xBF.
    if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xBF)) return 0;
  }
  return n;
}

// Appends prefix and value in hexadecimal, digits wide.
void append_hex(std::string* out, unsigned value, const char* prefix, int digits, bool upper) {
  // The digits argument is a minimum width filled with zeros, so 7 with two digits gives "07". The
  // callers pass single byte values and at most four digits, which the buffer holds with room to
  // spare.
  char hex[16];
  if (upper)
    snprintf(hex, sizeof hex, "%0*X", digits, value);
  else
    snprintf(hex, sizeof hex, "%0*x", digits, value);
  *out += prefix;
  *out += hex;
}

// Walks the bytes once and copies whole UTF-8 characters, so the result is valid UTF-8 whatever
// the input holds. Control characters become visible text such as \x1b. The attribute flag decides
// only whether the two quote characters are escaped too.
std::string escaped(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8_length(text, i);
      if (n == 0) {
        // Only one byte is skipped, so reading resumes at the next possible character. The bytes
        // E2 82 41 give two replacement characters and then "A", since the 41 is not swallowed by
        // the broken sequence before it.
        out += "&#xFFFD;";
        i++;
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // U+0080 to U+009F: control characters, which HTML does not allow.
        append_hex(&out, static_cast<unsigned char>(text[i + 1]), "\\u", 4, false);
        i += 2;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    i++;
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\'':
        out += attribute ? "&#39;" : "'";
        break;
      default:
        // Tab and line feed pass through unchanged. A carriage return does not: it is shown as
        // \x0d.
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
          append_hex(&out, c, "\\x", 2, false);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

// A string member of an object, else empty.
std::string string_of(const result_line& object, const char* key) {
  // A member such as "error" or "tls" may be null instead of an object, and this check turns that
  // into an empty text, so callers need not test for it first.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A number member as JSON (null when it is none).
result_line number_of(const result_line& object, const char* key) {
  // Returning JSON null for a missing number lets table_block keep a row's later columns in their
  // places, and lets histogram_block tell "no time" from a time of 0.
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? *it : result_line();
}

// The JSON of the rows, safe inside a script element: no '<' to end it.
std::string script_json(const result_line& value) {
  // The replace handler makes dump put U+FFFD in place of invalid UTF-8; the default handler would
  // throw, and one odd byte in a log name or message would cost the whole report.
  std::string json = value.dump(-1, ' ', false, result_line::error_handler_t::replace);
  std::string out;
  out.reserve(json.size() + 64);
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

// An outcome's name as a CSS class: "board error" gives "o-board-error".
std::string outcome_class(const std::string& name) {
  std::string out = "o-";
  for (char c : name) out += (c >= 'a' && c <= 'z') ? c : '-';
  return out;
}

// A number with that many decimals.
std::string number_text(double value, int decimals) {
  // A longer result would be cut by snprintf, not overflow the buffer.
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string facts_block(const std::vector<result_line>& lines, const report_facts& facts) {
  char started[64] = "";
  // If the time cannot be converted, started stays empty and the page shows the fact without a
  // value.
  struct tm local;
  if (localtime_r(&facts.start, &local) != nullptr)
    strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S %z", &local);
  std::string out = "<h1>veltrax-fleet run</h1>\n<dl class=\"facts\">\n";
  // Names and values are escaped here, so callers pass them raw. The id goes in as it is and must
  // be a plain literal; null leaves the attribute out.
  auto fact = [&out](const std::string& name, const std::string& value, const char* id) {
    out += "<dt>" + html_text(name) + "</dt><dd";
    if (id != nullptr) out += std::string(" id=\"") + id + "\"";
    out += ">" + html_text(value) + "</dd>\n";
  };
  fact("script", facts.script, "script");
  fact("started", started, "started");
  fact("length", number_text(static_cast<double>(facts.elapsed_ms) / 1000, 1) + " s", "length");
  fact("boards", std::to_string(lines.size()), "total");
  for (const auto& [name, value] : facts.options) fact(name, value, nullptr);
  return out + "</dl>\n";
}

// The counts by outcome: one bar, its parts in the outcomes' order, and the
// same counts as text.
std::string counts_block(const std::vector<result_line>& lines) {
  size_t count[OUTCOME_COUNT] = {};
  for (const result_line& line : lines) {
    // A name that is no known outcome comes back as OUTCOME_COUNT, which would index past the end
    // of the array, hence the test before counting.
    outcome o = outcome_named(string_of(line, "outcome"));
    if (o != OUTCOME_COUNT) count[o]++;
  }
  std::string bar;
  std::string legend;
  double x = 0;
  for (int o = 0; o < OUTCOME_COUNT; o++) {
    if (count[o] == 0) continue;
    std::string name = outcome_names[o];
    // Widths are shares of the 1000 units in the viewBox: with 3 of 4 boards ok and 1 failed, the
    // parts are 750 wide at x 0 and 250 wide at x 750. Boards with an unknown outcome still count
    // in the divisor, so they show as a gap at the right end. The divisor cannot be 0 here,
    // because some count is above 0.
    double width = 1000.0 * static_cast<double>(count[o]) / static_cast<double>(lines.size());
    bar += "<rect class=\"" + outcome_class(name) + "\" x=\"" + number_text(x, 2) +
           "\" y=\"0\" width=\"" + number_text(width, 2) + "\" height=\"24\"><title>" + name +
           ": " + std::to_string(count[o]) + "</title></rect>";
    legend += "<li data-outcome=\"" + name + "\"><span class=\"swatch " + outcome_class(name) +
              "\"></span><span class=\"count\">" + std::to_string(count[o]) + "</span> " + name +
              "</li>\n";
    x += width;
  }
  return "<section id=\"counts\"><h2>Outcomes</h2>\n"
         "<svg class=\"bar\" viewBox=\"0 0 1000 24\" preserveAspectRatio=\"none\" width=\"100%\" "
         "height=\"24\" role=\"img\" aria-label=\"boards by outcome\">" +
         bar + "</svg>\n<ul class=\"legend\">\n" + legend + "</ul></section>\n";
}

// The boards' run times in kBins equal bars from 0 to the longest.
std::string histogram_block(const std::vector<result_line>& lines) {
  std::vector<double> times;
  double longest = 0;
  for (const result_line& line : lines) {
    result_line seconds = number_of(line, "seconds");
    // A board without a time, written as null, is left out altogether, so it does not swell the
    // first bar.
    if (!seconds.is_number()) continue;
    double s = seconds.get<double>();
    // Written as a negation so that a NaN, which fails every comparison, is dropped together with
    // the negative values.
    if (!(s >= 0)) continue;
    times.push_back(s);
    longest = std::max(longest, s);
  }
  std::string out = "<section id=\"times\"><h2>Run times</h2>\n";
  if (times.empty()) return out + "<p>No board ran.</p></section>\n";
  // If every time is 0, the span becomes 1 second, which avoids dividing by zero below and puts
  // all boards in the first bar.
  double span = longest > 0 ? longest : 1;
  size_t bins[kBins] = {};
  for (double s : times) {
    // With a longest time of 4 s each bar covers 0.2 s, so 1 s falls in bar 5. The longest time
    // itself computes to 20, one past the last bar, and the min on the next line moves it into bar
    // 19.
    auto k = static_cast<size_t>(std::floor(s / span * kBins));
    bins[std::min(k, static_cast<size_t>(kBins - 1))]++;
  }
  size_t tallest = 1;
  for (size_t b : bins) tallest = std::max(tallest, b);
  out +=
      "<svg class=\"hist\" viewBox=\"0 0 620 150\" width=\"620\" height=\"150\" role=\"img\" "
      "aria-label=\"boards by run time\">";
  for (int k = 0; k < kBins; k++) {
    // The tallest bar is 120 units high and the others are scaled to it. SVG's y axis points down,
    // so a bar that stands on the base line at 125 has its top edge at 125 - h.
    double h = 120.0 * static_cast<double>(bins[k]) / static_cast<double>(tallest);
    double from = span * k / kBins;
    double to = span * (k + 1) / kBins;
    out += "<rect x=\"" + std::to_string(10 + k * 30) + "\" y=\"" + number_text(125 - h, 1) +
           "\" width=\"28\" height=\"" + number_text(h, 1) + "\"><title>" + number_text(from, 2) +
           "\u2013" + number_text(to, 2) + " s: " + std::to_string(bins[k]) + "</title></rect>";
  }
  out += "<text x=\"10\" y=\"142\">0 s</text><text x=\"610\" y=\"142\" text-anchor=\"end\">" +
         number_text(span, 2) + " s" + "</text></svg>\n<p>" + std::to_string(times.size()) +
         " boards ran; the longest took " + number_text(longest, 3) + " s.</p></section>\n";
  return out;
}

// Depends on failure_groups returning all groups of one outcome next to each other: a heading is
// written whenever the outcome differs from the previous group's, so scattered groups would repeat
// headings.
std::string groups_block(const std::vector<result_line>& lines) {
  std::vector<failure_group> groups = failure_groups(lines);
  std::string out = "<section id=\"groups\"><h2>Failures</h2>\n";
  if (groups.empty()) return out + "<p>Every board succeeded.</p></section>\n";
  std::string last;
  for (const failure_group& g : groups) {
    if (g.outcome != last) {
      size_t total = 0;
      // The heading counts boards, not groups, and so adds up the members of every group with this
      // outcome, including those not printed yet.
      for (const failure_group& h : groups) total += h.outcome == g.outcome ? h.members.size() : 0;
      out += "<h3 data-outcome=\"" + html_attribute(g.outcome) + "\">" + html_text(g.outcome) +
             " <span class=\"count\">" + std::to_string(total) + "</span></h3>\n";
      last = g.outcome;
    }
    out += "<div class=\"group\" data-outcome=\"" + html_attribute(g.outcome) + "\" data-count=\"" +
           std::to_string(g.members.size()) + "\"><p class=\"reason\"><span class=\"count\">" +
           std::to_string(g.members.size()) + "</span> " + html_text(g.reason) + "</p><ul>";
    // A group of 13 boards lists its first 10 and then says "and 3 more"; data-count keeps the
    // full number.
    size_t shown = std::min(g.members.size(), kGroupShown);
    for (size_t k = 0; k < shown; k++)
      out += "<li>" + html_text(string_of(lines[g.members[k]], "board")) + "</li>";
    out += "</ul>";
    if (g.members.size() > shown)
      out += "<p class=\"more\">and " + std::to_string(g.members.size() - shown) +
             " more: the table below finds them all</p>";
    out += "</div>\n";
  }
  return out + "</section>\n";
}

// The table's frame; the page's script fills it from the rows.
std::string table_block(const std::vector<result_line>& lines) {
  bool present[OUTCOME_COUNT] = {};
  result_line rows = result_line::array();
  for (const result_line& line : lines) {
    std::string name = string_of(line, "outcome");
    outcome o = outcome_named(name);
    if (o != OUTCOME_COUNT) present[o] = true;
    // A null, so that a missing TLS version or trust is told apart from a text in the row.
    const result_line none;
    auto tls = line.find("tls");
    std::string version = tls != line.end() ? string_of(*tls, "version") : "";
    std::string trust = string_of(line, "trust");
    // An unknown outcome counts as failed here, so its row still carries whatever reason the line
    // gives.
    bool failed = o != OUTCOME_OK && o != OUTCOME_SKIPPED;
    // A row is a bare array, so position alone gives a value its meaning. The first seven follow
    // the order of the table's headings below, then come the log link and the reason. A change of
    // order here needs the same change in the headings and in the page's script.
    rows.push_back({string_of(line, "board"), name, number_of(line, "seconds"),
                    number_of(line, "commands"), number_of(line, "sent"),
                    version.empty() ? none : result_line(version),
                    trust.empty() ? none : result_line(trust), log_link(line),
                    failed ? reason_line(line) : ""});
  }
  std::string out =
      "<section id=\"boards\"><h2>Boards</h2>\n<div class=\"controls\">"
      "<label>outcome <select id=\"outcome\"><option value=\"\">all</option>";
  // Only outcomes that occur in this run are offered, in the order of outcome_names.
  for (int o = 0; o < OUTCOME_COUNT; o++) {
    if (present[o]) out += std::string("<option>") + outcome_names[o] + "</option>";
  }
  out +=
      "</select></label> <label>find <input id=\"find\" type=\"search\"></label> "
      "<button id=\"prev\" type=\"button\">previous</button> <span id=\"shown\"></span> "
      "<button id=\"next\" type=\"button\">next</button></div>\n"
      "<noscript><p>The table of boards needs script; results.jsonl holds every board.</p>"
      "</noscript>\n<table id=\"table\"><thead><tr><th>board</th><th>outcome</th>"
      "<th>seconds</th><th>commands</th><th>sent</th><th>TLS</th><th>trust</th></tr>"
      "</thead><tbody></tbody></table></section>\n"
      "<script type=\"application/json\" id=\"rows\">" +
      script_json(rows) + "</script>\n";
  return out;
}

}  // namespace

// For text between tags only: quotes are left as they are, so the result could end a quoted
// attribute value early. Use html_attribute there.
std::string html_text(std::string_view text) {
  return escaped(text, false);
}

std::string html_attribute(std::string_view text) {
  return escaped(text, true);
}

// Keeps only the file name of the log, so the link works when the log lies in the same directory
// as the report, wherever that directory is moved. "logs/board 7.log" gives "./board%207.log". A
// missing log, or a path that ends in a slash, gives an empty text.
std::string log_link(const result_line& line) {
  std::string log = string_of(line, "log");
  if (log.empty()) return "";
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole text is taken as the
  // name.
  std::string name = log.substr(log.rfind('/') + 1);
  if (name.empty()) return "";
  std::string link = "./";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        strchr("-._~", c) != nullptr) {
      link += ch;
    } else {
      append_hex(&link, c, "%", 2, true);
    }
  }
  return link;
}

std::string reason_line(const result_line& line) {
  std::string reason;
  auto error = line.find("error");
  if (error != line.end()) reason = string_of(*error, "message");
  auto reply = line.find("reply");
  if (reply != line.end() && reply->is_object()) {
    std::string status = string_of(*reply, "status");
    std::string message = string_of(*reply, "message");
    // A reply without a status does not count, and the error's message stays.
    if (!status.empty()) reason = message.empty() ? status : status + " " + message;
  }
  auto where = line.find("where");
  if (where == line.end() || !where->is_object()) return reason;
  result_line at = number_of(*where, "line");
  // Without a whole line number there is no place to name, so column and command are ignored as
  // well.
  if (!at.is_number_integer()) return reason;
  reason += " (line " + std::to_string(at.get<long long>());
  result_line column = number_of(*where, "column");
  std::string command = string_of(*where, "command");
  // The column is the more exact place and wins; the command is named only when no column is
  // given.
  if (column.is_number_integer())
    reason += ", column " + std::to_string(column.get<long long>());
  else if (!command.empty())
    reason += ", command " + command;
  return reason + ")";
}

// Makes one pass over the lines for each failing outcome, in the order of the enum, and starts
// after OUTCOME_OK. Members are indexes into lines, so a caller has to look them up in the same,
// unchanged vector, as groups_block does.
std::vector<failure_group> failure_groups(const std::vector<result_line>& lines) {
  std::vector<failure_group> all;
  for (int o = OUTCOME_OK + 1; o < OUTCOME_COUNT; o++) {
    if (o == OUTCOME_SKIPPED) continue;
    std::vector<failure_group> groups;
    // Maps a reason to its position in groups. A position stays right while the vector grows,
    // where a pointer to an element would not.
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < lines.size(); i++) {
      if (outcome_named(string_of(lines[i], "outcome")) != o) continue;
      std::string reason = reason_line(lines[i]);
      // emplace copies the reason into the map's key, so it can be moved into the group
      // afterwards. If the reason is already known, added is false and at points to the existing
      // entry.
      auto [at, added] = index.emplace(reason, groups.size());
      if (added) groups.push_back({outcome_names[o], std::move(reason), {}});
      groups[at->second].members.push_back(i);
    }
    // Largest group first; the stable sort keeps groups of equal size in the order in which their
    // first board appears in lines. It makes the positions in index stale, so it has to follow the
    // loop that uses them.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const failure_group& a, const failure_group& b) {
                       return a.members.size() > b.members.size();
                     });
    for (failure_group& g : groups) all.push_back(std::move(g));
  }
  return all;
}

// Puts the blocks together in page order and sets them into the embedded page in place of its
// marker.
std::string report_html(const std::vector<result_line>& lines, const report_facts& facts) {
  std::string page = kReportPage;
  std::string content = facts_block(lines, facts) + counts_block(lines) + histogram_block(lines) +
                        groups_block(lines) + table_block(lines);
  size_t at = page.find(kPageMarker);
  // A page without the marker has no place for the content, so the content is returned on its own,
  // without the surrounding page.
  if (at == std::string::npos) return content;
  return page.replace(at, strlen(kPageMarker), content);
}

// Appends one object per line and does not clear the vector first. Lines that are not a JSON
// object, such as empty or half-written ones, are skipped without an error. On a read error it
// returns false, but the objects read so far stay in lines.
bool read_result_lines(const std::string& path, std::vector<result_line>* lines, std::string* err) {
  FILE* in = fopen(path.c_str(), "re");
  if (in == nullptr) {
    *err = strerror(errno);
    return false;
  }
  std::string line;
  char chunk[8192];
  bool ok = true;
  for (;;) {
    size_t n = fread(chunk, 1, sizeof chunk, in);
    for (size_t i = 0; i < n; i++) {
      if (chunk[i] != '\n') {
        // The text gathers across chunks, so a line may be longer than the buffer or straddle two
        // reads.
        line += chunk[i];
        continue;
      }
      // With exceptions turned off, parse returns a discarded value for bad input, and the
      // is_object test below filters that out.
      result_line value = result_line::parse(line, nullptr, false);
      if (value.is_object()) lines->push_back(std::move(value));
      line.clear();
    }
    // A short count from fread means the end of the file or an error; ferror after the loop tells
    // which.
    if (n < sizeof chunk) break;
  }
  if (ferror(in)) {
    *err = strerror(errno);
    ok = false;
  }
  fclose(in);
  // Takes in a last line that has no line feed, which the loop above leaves in the buffer.
  if (ok && !line.empty()) {
    result_line value = result_line::parse(line, nullptr, false);
    if (value.is_object()) lines->push_back(std::move(value));
  }
  return ok;
}

// The results are read and the page is built in memory before the output is opened, so unreadable
// results leave the report's path untouched.
bool write_report_file(const std::string& results_path, const std::string& report_path,
                       const report_facts& facts, std::string* err) {
  std::vector<result_line> lines;
  std::string reason;
  if (!read_result_lines(results_path, &lines, &reason)) {
    *err = "cannot read '" + results_path + "': " + reason;
    return false;
  }
  std::string page = report_html(lines, facts);
  FILE* out = open_private_file(report_path, &reason);
  if (out == nullptr) {
    *err = "cannot write '" + report_path + "': " + reason;
    return false;
  }
  // fflush pushes the buffered bytes out here, so that a full disk, for example, shows up while
  // errno still tells the cause.
  bool whole = fwrite(page.data(), 1, page.size(), out) == page.size() && fflush(out) == 0;
  // Saved at once, because fclose may overwrite errno.
  int why = errno;
  // fclose stands first in the condition so that it runs in every case. Its own error is reported
  // only if nothing failed before it; otherwise the first cause is kept.
  if (fclose(out) != 0 && whole) {
    whole = false;
    why = errno;
  }
  if (!whole) *err = "cannot write '" + report_path + "': " + strerror(why);
  return whole;
}

// Reads the program-wide settings as they are at the moment of the call, so call it once
// stop_reason is final and before reset_fleet_state clears them. The page shows the options in the
// order they are added here.
report_facts run_report_facts(time_t start, long long elapsed_ms) {
  report_facts facts;
  facts.script = script_path != nullptr ? script_path : "";
  facts.start = start;
  facts.elapsed_ms = elapsed_ms;
  auto& o = facts.options;
  o.emplace_back("boards file", boards_path != nullptr ? boards_path : "");
  o.emplace_back("jobs", std::to_string(fleet_jobs));
  o.emplace_back("connect timeout", connect_timeout.empty() ? "default" : connect_timeout);
  o.emplace_back("reply timeout", reply_timeout.empty() ? "default" : reply_timeout);
  o.emplace_back("retries", std::to_string(fleet_retries));
  // Settings that had no effect are left out: a retry delay means nothing without retries, and a
  // limit or rate of 0 is not listed.
  if (fleet_retries > 0) o.emplace_back("retry delay", std::to_string(retry_delay_ms) + " ms");
  if (canary_count > 0) o.emplace_back("canary", std::to_string(canary_count));
  // If both limits are set, only the percentage is shown.
  if (max_failures_percent > 0)
    o.emplace_back("max failures", std::to_string(max_failures_percent) + "%");
  else if (max_failures > 0)
    o.emplace_back("max failures", std::to_string(max_failures));
  if (start_rate_milli > 0)
    o.emplace_back("rate",
                   number_text(static_cast<double>(start_rate_milli) / 1000, 3) + " a second");
  if (values_path != nullptr) o.emplace_back("values", values_path);
  if (!values_dir.empty()) o.emplace_back("values dir", values_dir);
  if (resume_path != nullptr) o.emplace_back("resume", resume_path);
  if (!stop_reason.empty()) o.emplace_back("stopped", stop_reason);
  return facts;
}
