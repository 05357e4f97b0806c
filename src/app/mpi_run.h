#pragma once

// korvane as one process of an MPI job (built only with KORVANE_MPI): under
// `mpirun -np R korvane -partition P ...` rank 0 reads the input, splits it into
// parts, clusters them together with the other ranks and writes every output; the
// other ranks only cluster the parts they are handed and write nothing.

namespace korvane {

// True when an MPI launcher (mpirun, mpiexec, srun) started this process; false
// for a plain start, which then runs without MPI at all.
bool startedByMpiLauncher();

// The whole process under an MPI launcher, in place of main's own run: joins the
// job, runs rank 0's or another rank's share and leaves the job. Returns the exit
// status: on every rank the status of rank 0's run (1 after an error, which only
// rank 0 prints). Call before removeTemporariesOnSignal (it calls it itself once
// MPI has set up its own handlers).
int runMpiRank(int argc, char** argv);

}  // namespace korvane
