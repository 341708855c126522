// SPDX-License-Identifier: MIT
// NuvrelClientPermission: the photo library's question, answered once; refused when it is
// dropped unanswered.

#include "sdk/glib/NuvrelClientPermission.h"

#include <atomic>

struct _NuvrelClientPermission {
  GObject parent_instance;
  // Taken by the first answer (from any thread): later ones find it null.
  std::atomic<NuvrelPermissionRequest*> request;
  char* bundle_id;
};

G_DEFINE_FINAL_TYPE(NuvrelClientPermission, nuvrel_client_permission, G_TYPE_OBJECT)

namespace {

void permissionFinalize(GObject* object) {
  NuvrelClientPermission* self = NUVREL_CLIENT_PERMISSION(object);
  // Does nothing if an answer was given before, since request is null by then.
  nuvrel_client_permission_answer(self, FALSE);
  // GObject releases the instance as raw memory, so the destructor is called by hand, to match the
  // placement new in the init function.
  self->request.~atomic();
  g_free(self->bundle_id);
  G_OBJECT_CLASS(nuvrel_client_permission_parent_class)->finalize(object);
}

}  // namespace

static void nuvrel_client_permission_class_init(NuvrelClientPermissionClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = permissionFinalize;
}

static void nuvrel_client_permission_init(NuvrelClientPermission* self) {
  // GObject hands over zeroed bytes and runs no C++ constructor; this starts the atomic's
  // lifetime.
  new (&self->request) std::atomic<NuvrelPermissionRequest*>(nullptr);
}

namespace nuvrel::glib {

NuvrelClientPermission* makeClientPermission(NuvrelPermissionRequest* request, const char* bundleId) {
  auto* self = static_cast<NuvrelClientPermission*>(g_object_new(NUVREL_TYPE_CLIENT_PERMISSION, nullptr));
  self->request.store(request);
  self->bundle_id = g_strdup(bundleId);
  return self;
}

}  // namespace nuvrel::glib

// The text belongs to the permission and is valid only as long as it is.
const char* nuvrel_client_permission_get_bundle_id(NuvrelClientPermission* permission) {
  g_return_val_if_fail(NUVREL_IS_CLIENT_PERMISSION(permission), nullptr);
  return permission->bundle_id;
}

void nuvrel_client_permission_answer(NuvrelClientPermission* permission, gboolean allowed) {
  g_return_if_fail(NUVREL_IS_CLIENT_PERMISSION(permission));
  // The exchange hands the pointer to exactly one caller: if two threads answer at once, one gets
  // the request and the other null, so the host is answered once.
  NuvrelPermissionRequest* request = permission->request.exchange(nullptr);
  if (request != nullptr) nuvrel_permission_request_answer(request, allowed ? 1 : 0);
}
