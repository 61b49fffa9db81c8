// Loopback ports for the tests.
#pragma once

// A port of 127.0.0.1 on which nothing listens: bound to a free port, then
// released. Another process could take it in between; on a test machine none
// does within the test.
int closed_loopback_port();
