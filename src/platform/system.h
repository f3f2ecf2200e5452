// The process and the machine it runs on: the command line, the standard
// descriptors, the terminal, the CPUs and the page size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvaro {

// Readies the process for a run: a write past the file-size limit or into
// a closed pipe fails with an error the tool reports, instead of killing
// it; the standard descriptors write bytes as they are, and one the caller
// closed keeps its number from the files the run opens.
void prepare_process();

// The arguments that follow the program's name, as the user typed them,
// in UTF-8 where the system keeps them otherwise.
std::vector<std::string> command_line_arguments(int argc, char** argv);

int standard_output();
int standard_error();

// Whether `fd` is a terminal.
bool is_terminal(int fd);

// How many columns the terminal `fd` shows now; 0 where that is not known.
unsigned terminal_columns(int fd);

// The CPUs this process may run on; at least 1.
unsigned usable_cpus();

std::uint64_t page_size();

}  // namespace kelvaro
