#include "core/role.h"

#include "core/bundle.h"

namespace Role {

bool isHelper() {
    auto const id = Bundle::identifier(); // kept from the first call
    return id && *id == helperID;
}

} // namespace Role
