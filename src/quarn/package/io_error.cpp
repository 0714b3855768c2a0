/*
 * Joins the operation's verb phrase and the displayed path into one sentence.
 */
#include "quarn/package/io_error.hpp"

#include "quarn/package/path_util.hpp"

namespace quarn::package {

std::string IoOp::message() const { return "failed to " + std::string(op) + " " + path_util::display(path); }

}  // namespace quarn::package
