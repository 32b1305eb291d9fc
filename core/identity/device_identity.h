#pragma once
// The device key as the core service loads it at its start.

#include "identity/device_key.h"
#include "identity/identity_error.h"
#include "identity/key_store.h"
#include "runtime/result.h"

namespace kestavon::identity {

// The stored key, or a new one that is stored first. A stored seed of the
// wrong length is an error and stays as it is, so every start fails the same
// way until the user removes it.
rt::Result<DeviceKey, IdentityError> load_or_create_device_key(KeyStore& store);

}  // namespace kestavon::identity
