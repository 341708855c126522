// SPDX-License-Identifier: MIT
// NuvrelDownload: a snapshot of one download, its construct-only properties set from the host's
// JSON by NuvrelClient.

#include <nuvrel/nuvrel-glib.h>

// The fields are written while the object is constructed and have no setter after that, so a later
// state of the same download comes as a new object.
struct _NuvrelDownload {
  GObject parent_instance;
  gint64 id;
  char* status;
  char* reason;
  char* filename;
  // -1 when the host's JSON gave no count, which keeps "unknown" apart from 0 bytes.
  gint64 bytes_downloaded;
  gint64 total_bytes;
};

G_DEFINE_FINAL_TYPE(NuvrelDownload, nuvrel_download, G_TYPE_OBJECT)

namespace {

enum { PROP_0, PROP_ID, PROP_STATUS, PROP_REASON, PROP_FILENAME, PROP_BYTES_DOWNLOADED, PROP_TOTAL_BYTES, N_PROPS };

void downloadFinalize(GObject* object) {
  NuvrelDownload* self = NUVREL_DOWNLOAD(object);
  g_free(self->status);
  g_free(self->reason);
  g_free(self->filename);
  G_OBJECT_CLASS(nuvrel_download_parent_class)->finalize(object);
}

void downloadGetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  NuvrelDownload* self = NUVREL_DOWNLOAD(object);
  switch (id) {
    case PROP_ID: g_value_set_int64(value, self->id); break;
    case PROP_STATUS: g_value_set_string(value, self->status); break;
    case PROP_REASON: g_value_set_string(value, self->reason); break;
    case PROP_FILENAME: g_value_set_string(value, self->filename); break;
    case PROP_BYTES_DOWNLOADED: g_value_set_int64(value, self->bytes_downloaded); break;
    case PROP_TOTAL_BYTES: g_value_set_int64(value, self->total_bytes); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Reached during construction only. Each text is copied and the former value freed first, which is
// harmless while it is still null.
void downloadSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  NuvrelDownload* self = NUVREL_DOWNLOAD(object);
  switch (id) {
    case PROP_ID: self->id = g_value_get_int64(value); break;
    case PROP_STATUS: g_free(self->status), self->status = g_value_dup_string(value); break;
    case PROP_REASON: g_free(self->reason), self->reason = g_value_dup_string(value); break;
    case PROP_FILENAME: g_free(self->filename), self->filename = g_value_dup_string(value); break;
    case PROP_BYTES_DOWNLOADED: self->bytes_downloaded = g_value_get_int64(value); break;
    case PROP_TOTAL_BYTES: self->total_bytes = g_value_get_int64(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

}  // namespace

static void nuvrel_download_class_init(NuvrelDownloadClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->finalize = downloadFinalize;
  object->get_property = downloadGetProperty;
  object->set_property = downloadSetProperty;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  // A local array is enough: the class keeps the specs, and these properties never change, so
  // nothing needs one later for a notification. Slot 0 stays null, as GObject reserves id 0.
  GParamSpec* specs[N_PROPS] = {};
  // Documented in include/nuvrel/nuvrel-glib.h, where introspection reads the comments.
  specs[PROP_ID] = g_param_spec_int64("id", nullptr, nullptr, G_MININT64, G_MAXINT64, 0, flags);
  // An empty text is the default, in line with NuvrelClient, which passes "" for a key that the
  // JSON lacks.
  specs[PROP_STATUS] = g_param_spec_string("status", nullptr, nullptr, "", flags);
  specs[PROP_REASON] = g_param_spec_string("reason", nullptr, nullptr, "", flags);
  specs[PROP_FILENAME] = g_param_spec_string("filename", nullptr, nullptr, "", flags);
  // The range starts at -1 to admit the value for an unknown count.
  specs[PROP_BYTES_DOWNLOADED] = g_param_spec_int64("bytes-downloaded", nullptr, nullptr, -1, G_MAXINT64, -1, flags);
  specs[PROP_TOTAL_BYTES] = g_param_spec_int64("total-bytes", nullptr, nullptr, -1, G_MAXINT64, -1, flags);
  g_object_class_install_properties(object, N_PROPS, specs);
}

// Instance memory starts zeroed, and 0 would read as a known count. The construct properties are
// set over these values afterwards.
static void nuvrel_download_init(NuvrelDownload* self) {
  self->bytes_downloaded = -1;
  self->total_bytes = -1;
}

// Also the sort key of NuvrelClient's lists. 0 comes back for an object of another type, and
// equally for a download whose JSON had no id.
gint64 nuvrel_download_get_id(NuvrelDownload* download) {
  g_return_val_if_fail(NUVREL_IS_DOWNLOAD(download), 0);
  return download->id;
}

// The text stays owned by the download, so a caller that outlives it needs a copy; the same holds
// for the reason and the filename.
const char* nuvrel_download_get_status(NuvrelDownload* download) {
  g_return_val_if_fail(NUVREL_IS_DOWNLOAD(download), nullptr);
  return download->status;
}

const char* nuvrel_download_get_reason(NuvrelDownload* download) {
  g_return_val_if_fail(NUVREL_IS_DOWNLOAD(download), nullptr);
  return download->reason;
}

const char* nuvrel_download_get_filename(NuvrelDownload* download) {
  g_return_val_if_fail(NUVREL_IS_DOWNLOAD(download), nullptr);
  return download->filename;
}

gint64 nuvrel_download_get_bytes_downloaded(NuvrelDownload* download) {
  g_return_val_if_fail(NUVREL_IS_DOWNLOAD(download), -1);
  return download->bytes_downloaded;
}

// Test for -1 and 0 before dividing by it: 50 of 200 bytes is a quarter, but with an unknown total
// there is no fraction to show.
gint64 nuvrel_download_get_total_bytes(NuvrelDownload* download) {
  g_return_val_if_fail(NUVREL_IS_DOWNLOAD(download), -1);
  return download->total_bytes;
}
