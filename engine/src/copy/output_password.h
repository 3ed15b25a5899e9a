// Which password the output of a copy asks for. A PST keeps only the CRC of
// its password (PidTagPstPassword); an OST stores one too, which no reader
// checks, so it never protects anything. The output keeps the password an
// input enforces: the store input's when it is a protected PST, else that of
// the first other protected PST among the inputs the plan is written from;
// with `--remove-password`, none.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "engine/copy/copy_plan.h"
#include "engine/run/inputs.h"
#include "pst/reader/logical.h"

namespace pst::engine {

// Sets `store` (the output's store properties, made from the store input's)
// to hold the kept password's CRC and no other; answers the input whose
// password it is, or none when the output is open.
[[nodiscard]] tl::expected<std::optional<std::size_t>, CopyError> keep_enforced_password(
    logical::Properties& store, const CopyPlan& plan, std::span<const OpenedInput> inputs, bool remove_password);

}  // namespace pst::engine
