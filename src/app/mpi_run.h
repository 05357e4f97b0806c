#pragma once

// korvane as one process of an MPI job (built only with KORVANE_MPI): under
// `mpirun -np R korvane -partition P ...` rank 0 reads the input, splits it into
// parts, clusters them together with the other ranks and writes every output; the
// other ranks only cluster the parts they are handed and write nothing.

#include <sys/types.h>

#include <optional>

#include "app/run.h"

namespace korvane {

// True when an MPI launcher (mpirun, mpiexec, srun) started this process; false
// for a plain start, which then runs without MPI at all.
bool startedByMpiLauncher();

// The terminal that the launcher's stream `fd` (1 or 2) goes to, when this process's
// parent is the launcher (the host mpirun runs on) and that stream is a terminal:
// a rank's own streams are mpirun's pipe and pseudo-terminal, which it copies as the
// bytes come to its own. Nothing otherwise.
std::optional<dev_t> launcherTerminal(int fd);

// What main does with a command line once the process is set up: prints its
// warnings, its usage, help or version text or runs it with the parts clustered
// by `runParts`, prints the error that ends it, and returns the exit status.
using CommandLineRun = int (*)(int argc, char** argv, const PartRunner& runParts);

// The whole process under an MPI launcher, in place of main's own run: joins the
// job; rank 0 runs `run` with the parts handed out over the ranks, every other
// rank clusters the parts it is handed; then leaves the job. Returns the exit
// status: on every rank the status of rank 0's run (1 after an error, which only
// rank 0 prints). Call before removeTemporariesOnSignal (it calls it itself once
// MPI has set up its own handlers).
int runMpiRank(int argc, char** argv, CommandLineRun run);

}  // namespace korvane
