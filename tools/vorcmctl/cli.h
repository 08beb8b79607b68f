// The command line: the command table, each command's options and operands,
// and the usage texts.
#pragma once

#include <string>
#include <vector>

#include "rdbms/src/hdir/skgxn.h"

struct Session;

// A command's options and operands, checked against its table entry.
struct Args {
    std::vector<const char *> operands;
    ub4 member = 0;         // --member, or the MEMBER operand
    std::string priv, pub;  // --private, --public
    bool watch = false;
    ub4 count = 0;          // 0: no limit
    bool groups = false;    // --groups
    bool live = false;      // --live
    ub4 since = 0;          // --since, in seconds; 0: all
    const char *group() const { return operands.empty() ? "" : operands[0]; }
};

struct Command {
    const char *name;
    int (*run)(Session &, const Args &);
    const char *operands;  // blank-separated names
    unsigned options;
    unsigned required;
    const char *help;
};

// The whole usage, for --help.
void Usage();

// Parses the global options, then the command's, from argv; false with
// *status set to end there. *command is the command to run, *runDirectory
// what --rundir named (empty: none).
bool ParseCommandLine(int argc, char **argv, const Command **command, Args *args,
                      std::string *runDirectory, int *status);
