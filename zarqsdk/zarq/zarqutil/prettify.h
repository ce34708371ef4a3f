// The printed form of records and values (what every record's String()
// returns).
//
// A record prints as "{", a line end, one line per printed member at two
// blanks more than the record's indentation ("Name: value"), the lines joined
// by "," and a line end, then a line end, the indentation and "}". Printed
// are the exported members in declaration order that are set; a stream
// member is always printed ("<nil>" when unset); a member tagged sensitive
// prints "<sensitive>". Texts print quoted with escapes, numbers and flags
// plainly, times in their standard text form, byte lists as "<binary> len N",
// a set stream as "buffer(0x...)". Lists of at most three elements print on
// one line ("[a,b,c]"), longer ones one element per line; maps print like
// records with their keys in place of member names. An unset element (or a
// null reference printed on its own) is "<invalid value>".
//
// Thread-safety: reentrant; the value must not change during the call.
#pragma once

#include <string>

#include "zarqsdk/zarq/shape/record.h"

namespace zarq::shape {
struct ConstValue;
}

namespace zarq::zarqutil {

std::string Prettify(const shape::Record& record);
std::string Prettify(const shape::ConstValue& value);

}  // namespace zarq::zarqutil
