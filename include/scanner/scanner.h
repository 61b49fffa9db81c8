// The script scanner: ten states that read the script one byte at a time and
// leave one command at a time in the working buffer, followed by a line feed,
// for send_state, with the place of its '<' and its first bytes in
// last_command. A syntax error stores its code in error_num and its place in
// error_position and goes to shut_down_state; the end of the script ends the
// run. The script is read a block at a time into script_buffer (one script
// a run: reset_run_state and close_script start the next afresh).
#pragma once

#include <cstddef>
#include <cstdio>

#include "globals.h"

int start_state(FILE* in, char* buf, int size);
int str1_state(FILE* in, char* buf, int size);
int str2_state(FILE* in, char* buf, int size);
int comment1_state(FILE* in, char* buf, int size);
int comment2_state(FILE* in, char* buf, int size);
int comment3_state(FILE* in, char* buf, int size);
int comment4_state(FILE* in, char* buf, int size);
int command_state(FILE* in, char* buf, int size);
int end_state(FILE* in, char* buf, int size);
int end_cmd_state(FILE* in, char* buf, int size);

// The place in the script of the byte at index of the command that the
// scanner is assembling in buf (its '<' at index 0), for an error found in a
// command once it is complete.
script_position place_in_command(const char* buf, size_t index);

// Forgets the script being read, as if no byte of it had been read; the
// bytes it left in script_buffer are wiped. reset_run_state calls it too.
void scanner_reset();
