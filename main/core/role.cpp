#include "core/role.h"

#include "core/bundle.h"

namespace Role {

bool isHelper() {
    auto const id = Bundle::identifier();
    return id && *id == helperID;
}

} // namespace Role
