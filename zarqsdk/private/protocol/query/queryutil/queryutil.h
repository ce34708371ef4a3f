// The form encoding of the Query protocol: the members of an input record as
// dotted names and text values.
//
// A member's name is its locationName (for a flattened list with a
// locationNameList, that one), else its own name, joined to the enclosing
// name with "."; a list adds ".member" (or ".LIST" for a locationNameList)
// unless flattened, then ".1", ".2", ...; a map adds ".entry" unless
// flattened, then ".N.key" and ".N.value" (or its locationNameKey/Value) for
// its keys in byte order. A present but empty list or map sends its name with
// an empty value; an absent member, or an unset list element (whose position
// is kept), sends nothing. The Nodra variant takes `queryName` first,
// capitalises the names it finds and adds neither ".member" nor ".entry".
//
// Thread-safety: reentrant.
#pragma once

#include <string>

#include "zarqsdk/base/errors/error.h"
#include "zarqsdk/zarq/http/url.h"
#include "zarqsdk/zarq/shape/record.h"

namespace zarq::protocol::query::queryutil {

// The form: names and their values; the encoder sets one value per name
// (setting a name again replaces its value).
using Form = http::Values;

// Adds the members of `params` (null: nothing) to the form.
zarq::base::Error Parse(Form& form, const shape::Record* params, bool nodra);

// Form::Encode() gives the wire text: names in byte order, "name=value"
// joined with "&", escaped as a query text (letters, digits, "-_.~" stay, a
// blank is "+", every other byte "%" and two upper-case hexadecimal digits).

}  // namespace zarq::protocol::query::queryutil
