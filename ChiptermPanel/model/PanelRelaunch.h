// The elevated relaunch as this system carries it out, and the seams of opening the settings as
// the system answers them. There is no batch interpreter here: the relaunch batch is run by a
// small runner of our own that knows exactly the lines the applet writes. The listings only
// delayed the relaunch, so they are passed over; the command starts its program (the Windows
// path of the batch names the stand-in program in the host's folder, "\" as "/" and without
// ".exe"); the last line deletes the batch, and only the batch itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "PanelEntry.h"

namespace zv::panel {

struct BatchPlan {
    std::vector<std::vector<std::string>> commands;  // argument vectors, in order
    std::vector<std::string> deletes;                // the files the batch deletes
};

// What the runner does with a batch text. Lines end at "\r\n" (or "\n"); "@ECHO OFF" and "dir"
// lines do nothing; "del "path" > NUL" deletes path; every other non-empty line is a command
// split by the Windows command-line rules, its redirection to NUL dropped.
BatchPlan planBatch(std::string_view text);

// The program file a command of the batch names.
std::string batchProgramPath(std::string_view windowsPath);

// Starts one command in folder; false when it cannot be started.
using ProgramStarter =
    std::function<bool(const std::vector<std::string>& argv, const std::string& folder)>;

// Runs the batch at batchPath (a file of this user, read without following a link, at most
// kMaxBatchSize bytes): every command through start, then its deletes, of which only the batch
// itself is carried out. False when the batch cannot be read or a command does not start.
inline constexpr std::size_t kMaxBatchSize = 8192;
bool runElevationBatch(const std::string& batchPath, const std::string& folder,
                       const ProgramStarter& start);

// The system's starter: no console, idle priority, folder as working folder, the program
// only by its path. *started (optional) gets the child, for a caller that waits for it.
bool startIdleProgram(const std::vector<std::string>& argv, const std::string& folder,
                      pid_t* started = nullptr);

// The system's answers: the version, root as the administrator, the program of this process as
// the host, TEMP (else TMPDIR, else /tmp) in its full form as the temporary folder; the batch
// start raises this process's priority as far as the system lets it and runs the batch with
// startIdleProgram. showSheet is the caller's.
OpeningSeams systemOpeningSeams(std::function<std::intptr_t()> showSheet);

// The temporary folder of systemOpeningSeams.
std::string temporaryFolder();

}  // namespace zv::panel
