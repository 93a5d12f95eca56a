#include "core/role.h"

#include "core/bundle.h"

namespace Role {

bool isHelper() {
    const auto id = Bundle::identifier();
    return id && *id == helperID;
}

} // namespace Role
