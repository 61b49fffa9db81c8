// The exit statuses of the tool.
#pragma once

enum exit_status {
  STATUS_OK = 0,             // the run ended with no error report; or help was asked for
  STATUS_NO_CONTEXT = 1,     // the TLS context could not be made
  STATUS_USAGE = 2,          // the command line is malformed
  STATUS_RUN_ERROR = 3,      // the run ended after an error report
  STATUS_START_FAILED = 255  // no board address, a file that cannot be opened, no connection
};
