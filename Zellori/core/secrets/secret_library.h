// libsecret, loaded when the app first reaches the Secret Service. Linked directly, libsecret and
// the GIO stack under it are mapped, relocated and initialised at every start, before the
// window's first frame, though most starts reach the keyring only later or not at all.
#pragma once

// GLib's headers name struct members `signals`, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace zellori {

struct SecretLibrary {
    decltype(&::secret_schema_new) schemaNew;
    decltype(&::secret_password_lookup_binary_sync) passwordLookupBinarySync;
    decltype(&::secret_password_store_binary_sync) passwordStoreBinarySync;
    decltype(&::secret_password_clear_sync) passwordClearSync;
    decltype(&::secret_service_get_sync) serviceGetSync;
    decltype(&::secret_service_search_sync) serviceSearchSync;
    decltype(&::secret_attributes_build) attributesBuild;
    decltype(&::secret_item_set_secret_sync) itemSetSecretSync;
    decltype(&::secret_value_new) valueNew;
    decltype(&::secret_value_get) valueGet;
    decltype(&::secret_value_unref) valueUnref;
    // GLib's and GObject's, from the libraries libsecret itself brings.
    decltype(&::g_object_unref) objectUnref;
    decltype(&::g_error_free) errorFree;
    decltype(&::g_list_free_full) listFreeFull;
    decltype(&::g_hash_table_unref) hashTableUnref;

    // The loaded library; throws std::runtime_error, saying why, when it cannot be loaded.
    static const SecretLibrary& get();
};

}  // namespace zellori
