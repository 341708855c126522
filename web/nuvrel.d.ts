// SPDX-License-Identifier: MIT
// Types of the script-side API of the Nuvrel plugin (nuvrel.js), available as `window.Nuvrel`,
// and of the package's CommonJS module (nuvrel.js too); nuvrel.d.mts gives them to its ES module.

/** The status of a download, as scripts see it. */
export type DownloadStatusCode =
  | "STATUS_UNKNOWN"
  | "STATUS_PENDING"
  | "STATUS_RUNNING"
  | "STATUS_PAUSED"
  | "STATUS_SUCCESSFUL"
  | "STATUS_FAILED";

/**
 * Why a download is where it is. "ERROR: " is followed by the error's description, e.g.
 * "ERROR: The server answered 404" or, from saving into the album, the library's error text.
 */
export type DownloadReasonText =
  | "NONE"
  | "NETWORK_FAILURE"
  | "SERVER_UNAVAILABLE"
  | "INSUFFICIENT_SPACE"
  | "CANCELLED"
  | `ERROR: ${string}`;

/** The fields every snapshot carries. Download ids are Unix seconds, unique per download. */
export interface MinimalTaskSnapshot {
  id: number;
  status: DownloadStatusCode;
  reason: DownloadReasonText;
}

/** The answer to `saveVideo`, and "downloadComplete" for a download saved into its album. */
export interface ShortTaskSnapshot extends MinimalTaskSnapshot {
  /** Absent when the task has no file name. */
  filename?: string;
}

/** Each entry of "downloadProgress" and of `getActiveDownloads`. */
export interface FullTaskSnapshot extends ShortTaskSnapshot {
  bytesDownloaded: number;
  /**
   * The expected size in bytes of the whole file:
   * - 0 until the first bytes of the server's response have arrived;
   * - for a download taken back by `recoverDownloads`, the whole file's size when it is known
   *   from the earlier run, else -1 (and `bytesDownloaded` starts from the bytes it holds);
   * - -1 when the response announced no size (the body then ends when the server closes it);
   * - else the size the server announced (for a download continued from a partial body, the
   *   size of the whole file, not of the rest).
   */
  totalBytes: number;
}

/**
 * "downloadComplete" when saving into the album, or deleting the file afterwards, failed:
 * "status" is always "STATUS_FAILED" and "reason" starts with "ERROR: ".
 */
export interface ErrorTaskSnapshot extends MinimalTaskSnapshot {
  status: "STATUS_FAILED";
  reason: `ERROR: ${string}`;
}

/** Full snapshots keyed by the decimal text of each download's id. */
export interface TaskSnapshotMap {
  [id: string]: FullTaskSnapshot;
}

export interface SaveVideoOptions {
  /** An http or https URL of the video. */
  url: string;
  /** The title of the album to save into; made when missing. */
  album: string;
  /** The file name to store the download under: no "/", not "", "." or "..". */
  filename: string;
  /**
   * Header fields sent with the download's requests (a private video's token or cookie), to the
   * origin of `url` only (its scheme, host and port), never to another origin a redirect leads
   * to. Names are HTTP tokens; values hold no CR, LF or NUL; at most 32 fields, 8 KiB a value,
   * 16 KiB in all. Fields the download sets itself are refused with "INVALID_ARGUMENT": Host,
   * Content-Length, Transfer-Encoding, Connection, Keep-Alive, TE, Trailer, Upgrade, Expect,
   * Range, If-Range, If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since,
   * Accept-Encoding, Content-Encoding and every Proxy-* (names compare without case). Values are
   * never logged nor shown; they are kept in the app's journal (readable by its user alone) so
   * that `recoverDownloads` can send them again.
   */
  headers?: { [name: string]: string };
  /**
   * For a stream (an HLS playlist): the tallest variant taken, in pixels of height; by default
   * the variant of highest bandwidth.
   */
  maxHeight?: number;
}

export interface CancelOptions {
  id: number;
}

/** `pause` and `resume`: the download's id. */
export interface PauseOptions {
  id: number;
}

export interface RecoverDownloadsOptions {
  /**
   * Fresh header fields by the decimal text of a download's id (an expired token given again):
   * they replace the ones that download was started with. Checked as `saveVideo`'s are.
   */
  headers?: { [id: string]: { [name: string]: string } };
}

export interface NuvrelEvents {
  /** About once a second while downloads run: the downloads running at that moment. */
  downloadProgress: TaskSnapshotMap;
  /**
   * Once per download that ended, unless it was cancelled: short form when saved, minimal form
   * when the transfer failed, error form when saving failed.
   */
  downloadComplete: ShortTaskSnapshot | MinimalTaskSnapshot | ErrorTaskSnapshot;
}

export type NuvrelEventName = keyof NuvrelEvents;

export interface ListenerHandle {
  /** Stops this listener; calling it again does nothing. */
  remove(): void;
}

/**
 * What a rejected call is about: the `code` of the `NuvrelError` a method rejects with. Codes are
 * stable; match them rather than the message, which is for people (and also stays as it is).
 * - "INVALID_ARGUMENT": an option is missing or of the wrong kind: "Must provide the data path",
 *   "Must provide the album", "Must provide filename", "Invalid file name", "No such download"
 *   (`cancel` without an integer id; an unknown integer id resolves; `pause` and `resume`
 *   without an integer id or with an unknown one), a refused header field ("The header \"Range\"
 *   is set by the download itself"), "Options must be an object"; or the options cannot be
 *   written as JSON (a cycle, a BigInt).
 * - "INVALID_URL": "Invalid download URL.": not an http or https URL that can be downloaded.
 * - "PERMISSION_DENIED": "Access to photos not allowed by user": the user refused access to the
 *   photo library, now or earlier (`saveVideo`, `recoverDownloads`).
 * - "NOT_FOUND": the native side has no plugin or method of that name (it is older than this
 *   script).
 * - "INVALID_MESSAGE": the native side could not read the call: options nested too deeply, too
 *   long, or holding a value it cannot represent (a lone surrogate, a number beyond a double).
 * - "UNAVAILABLE": no native side took the call ("Nuvrel is not available in this page"; every
 *   call where there is no window, as in Node), or it went away before it answered.
 * - "INTERNAL": the native side failed while it handled the call.
 */
export type NuvrelErrorCode =
  | "INVALID_ARGUMENT"
  | "INVALID_URL"
  | "PERMISSION_DENIED"
  | "NOT_FOUND"
  | "INVALID_MESSAGE"
  | "UNAVAILABLE"
  | "INTERNAL";

/** The `Error` every method's promise rejects with. */
export interface NuvrelError extends Error {
  readonly code: NuvrelErrorCode;
}

/**
 * Every method returns a promise that resolves with the native answer or rejects with a
 * `NuvrelError`: its message is the native message, e.g. "Must provide the album",
 * "Access to photos not allowed by user", "Invalid download URL.", "No such download", and its
 * `code` tells the kind of fault (see NuvrelErrorCode).
 */
export interface NuvrelPlugin {
  /** Starts a download; resolves at once with the new task, before the video is saved. */
  saveVideo(options: SaveVideoOptions): Promise<ShortTaskSnapshot>;
  /** Cancels one download (no "downloadComplete" follows); resolves with the id given. */
  cancel(options: CancelOptions): Promise<{ id: number }>;
  /** Cancels every download; resolves without data. */
  cancelAllDownloads(): Promise<void>;
  /** Every download the plugin knows of, whatever its status ("STATUS_PAUSED" included). */
  getActiveDownloads(): Promise<TaskSnapshotMap>;
  /**
   * Pauses a download: its transfer stops, the bytes received are kept (also across a restart:
   * `recoverDownloads` takes it back paused) and it appears in no "downloadProgress" until it is
   * resumed. Resolves with the id given, also when it was paused already. Rejects with
   * "No such download" for an unknown id, and with "The download has finished and its video is
   * being saved" once its transfer is done (there is nothing left to pause); an HLS stream
   * rejects with "A stream cannot be paused: cancel it, or let it finish".
   */
  pause(options: PauseOptions): Promise<{ id: number }>;
  /**
   * Resumes a paused download from the bytes it kept (a server that cannot prove the file is
   * the same sends it again from the start). Resolves with the id given, also when it was
   * running; rejects as `pause` does.
   */
  resume(options: PauseOptions): Promise<{ id: number }>;
  /**
   * Takes back this app's downloads that an earlier run left unfinished (journaled in its data
   * folder) and that no running process owns: the same ids, transfers going on from the bytes
   * already received, finished files saved into their albums. Resolves with the downloads taken
   * back (an empty map when there are none, and then nothing is asked of the photo library;
   * else access is asked for as by `saveVideo`, and a refusal leaves the downloads for a later
   * call). Call it after adding your listeners: their "downloadProgress" and "downloadComplete"
   * events follow as for any other download. A download paused when its run ended comes back
   * paused ("STATUS_PAUSED"): `resume` continues it.
   */
  recoverDownloads(options?: RecoverDownloadsOptions): Promise<TaskSnapshotMap>;

  addListener<E extends NuvrelEventName>(eventName: E, listener: (data: NuvrelEvents[E]) => void): ListenerHandle;
  removeAllListeners(): void;
}

declare global {
  interface Window {
    readonly Nuvrel: NuvrelPlugin;
  }
  const Nuvrel: NuvrelPlugin;
}

/**
 * The package's exports, from `import` (nuvrel.mjs) and `require` (nuvrel.js) alike: the same
 * object as `window.Nuvrel`. Where there is no window (Node, a worker) it is an object whose
 * every call rejects with code "UNAVAILABLE".
 */
export declare const Nuvrel: NuvrelPlugin;
export default Nuvrel;
