// The keyscan's probe: the run's own connection and trust check, stopped
// once the handshake is done.
#include "probe.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "driver.h"
#include "exchange.h"
#include "globals.h"
#include "messages.h"
#include "outcomes.h"
#include "result.h"
#include "trust.h"

// Picks a scripted run or a handshake-only probe from VELTRAX_KEYSCAN, unset and empty both
// meaning no probe. run() calls start_probe before it connects, then probe_handshake in place of
// playing the script.
probe_kind read_probe_setting() {
  const char* value = getenv("VELTRAX_KEYSCAN");
  if (value == nullptr || value[0] == '\0') return PROBE_OFF;
  if (strcmp(value, "1") == 0) return PROBE_SCAN;
  if (strcmp(value, "record") == 0) return PROBE_RECORD;
  std::string line =
      std::string("VELTRAX_KEYSCAN has an unknown value '") + value + "' (use 1 or record)\n";
  stderr_only("%s", line.c_str());
  result_note_unplayed(OUTCOME_REFUSED, line.c_str());
  return PROBE_BAD;
}

// Noting the probe makes result_object write the key and certificate facts instead of the script's
// fields.
void start_probe(probe_kind kind) {
  trust_probe(kind == PROBE_RECORD);
  result_note_probe();
}

void probe_handshake() {
  if (handshake_alone()) return;
  // run() reports the interruption right after this returns; an error reported here would take its
  // place as the result's first error.
  if (interrupt_signal != 0) return;
  if (trust_rejected()) trust_report_rejection();
  error_state(nullptr, buffer, BUFFER_SIZE);
}
