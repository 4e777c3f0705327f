// Progress lines of AI page processing on the console.
//
// Page workers print from many threads at once; each line goes out whole in
// one write under one process-wide lock, so lines never interleave inside.
#pragma once

#include <string_view>

namespace orvo::library {

// `text` followed by a line feed, on standard output or standard error.
void print_out_line(std::string_view text);
void print_err_line(std::string_view text);
// `text` as it stands (for texts that carry their own line breaks).
void print_out_raw(std::string_view text);

}  // namespace orvo::library
