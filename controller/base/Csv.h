#ifndef QOR_CONTROLLER_BASE_CSV_H
#define QOR_CONTROLLER_BASE_CSV_H

#include <string>

// The history's CSV, as the history command and the endpoint write it.
namespace Csv {

// A field as it is, or quoted (its quotes doubled) when it holds a comma, a quote or a line end.
std::string Field(const std::string& text);

}  // namespace Csv

#endif
