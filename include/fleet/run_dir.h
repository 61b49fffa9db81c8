// The run's directory: where a fleet run keeps each board's log and its
// records (results.jsonl, summary.txt, failed, unreached, report.html). With
// --logs it is DIR; without, a directory of its own under ./veltrax-runs,
// named after the local time of the start, with ./veltrax-runs/latest a
// symbolic link to it.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

// The directory that holds the runs' directories when --logs is not given.
extern const char kRunsRoot[];

// Refuses an existing directory that would hold the logs (--logs DIR, else
// ./veltrax-runs) when group or others can write it or another user owns it:
// whoever can write there can plant a link in a log's place. False with the
// message in *err, naming it.
bool check_logs_root(std::string* err);

// Makes the run's directory, mode 0700 (DIR and its missing parents with
// --logs; else the next free ./veltrax-runs/YYYYMMDD-HHMMSS, then -2, -3 ...,
// and ./veltrax-runs/latest replaced by a link to it in one rename), and sets
// log_dir to it. False with the message in *err. A link that cannot be
// replaced is told in *warning and is no failure.
bool make_run_dir(std::string* err, std::string* warning);

// make_run_dir for a run that started at start.
bool make_run_dir_at(time_t start, std::string* err, std::string* warning);

// The path of a file of that name in the run's directory.
std::string run_file_path(const char* name);

// Opens path for writing, emptied, mode 0600 (an older file's too), never through a
// symbolic link and only as a regular file; null with the system's reason in
// *err.
FILE* open_private_file(const std::string& path, std::string* err);

// open_private_file for the file of that name in the run's directory.
FILE* open_run_file(const char* name, std::string* err);
