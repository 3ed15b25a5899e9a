/*
 * Gathers read options; each CRC candidate derived from a given password is added, and no password
 * leaves the defaults.
 */
#include "pst/format/ndb/open_options.h"

namespace pst {

OpenOptions make_open_options(std::optional<std::string_view> password) {
  OpenOptions options;
  if (password)
    for (std::uint32_t crc : password_crc_candidates(*password)) add_password_candidate(options.password, crc);
  return options;
}

}  // namespace pst
