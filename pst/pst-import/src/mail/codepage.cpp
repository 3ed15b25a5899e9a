/*
 * Translates between charset names and code page numbers with one constant table, which both
 * lookups scan from the front. Several names may share a number, so a round trip can change the
 * name: latin1 gives 28591, which gives back iso-8859-1.
 */
#include "pst/import/mail/codepage.h"

#include <array>
#include <utility>

#include "support/ascii.h"

namespace pst::mail {
namespace {

using support::ascii_iequal;

// The first name of a code page is the one written.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 38> kCharsets{{
    {"utf-8", 65001},        {"utf8", 65001},          {"us-ascii", 20127},      {"ascii", 20127},
    {"iso-8859-1", 28591},   {"latin1", 28591},        {"iso-8859-2", 28592},    {"iso-8859-3", 28593},
    {"iso-8859-4", 28594},   {"iso-8859-5", 28595},    {"iso-8859-6", 28596},    {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},   {"iso-8859-9", 28599},    {"iso-8859-13", 28603},   {"iso-8859-15", 28605},
    {"windows-1250", 1250},  {"windows-1251", 1251},   {"windows-1252", 1252},   {"windows-1253", 1253},
    {"windows-1254", 1254},  {"windows-1255", 1255},   {"windows-1256", 1256},   {"windows-1257", 1257},
    {"windows-1258", 1258},  {"shift_jis", 932},       {"gb2312", 936},          {"gbk", 936},
    {"big5", 950},           {"ks_c_5601-1987", 949},  {"euc-kr", 51949},        {"euc-jp", 51932},
    {"iso-2022-jp", 50220},  {"koi8-r", 20866},        {"koi8-u", 21866},        {"gb18030", 54936},
    {"utf-16", 1200},        {"windows-874", 874},
}};

}  // namespace

std::optional<std::uint32_t> codepage_of_charset(std::string_view charset) {
  for (const auto& [name, codepage] : kCharsets) {
    // Case is all that is ignored: a name with quotes or spaces around it matches no row.
    if (ascii_iequal(name, charset)) return codepage;
  }
  return std::nullopt;
}

std::optional<std::string_view> charset_of_codepage(std::uint32_t codepage) {
  for (const auto& [name, page] : kCharsets) {
    // Row order decides here: 936 gives gb2312, not gbk. The view points at a string literal, so
    // it stays valid for the whole run.
    if (page == codepage) return name;
  }
  return std::nullopt;
}

}  // namespace pst::mail
