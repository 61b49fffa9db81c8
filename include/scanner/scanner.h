// The script scanner: ten states that read the script one byte at a time and
// leave one command at a time in the working buffer, followed by a line feed,
// for send_state. A syntax error stores its code in error_num and goes to
// shut_down_state; the end of the script ends the run.
#pragma once

#include <cstdio>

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
