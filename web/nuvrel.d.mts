// SPDX-License-Identifier: MIT
// Types of the ES module (nuvrel.mjs): the same declarations as nuvrel.d.ts, which describes the
// CommonJS module and the global `window.Nuvrel`, read here as an ES module's.
export * from "./nuvrel.js";
import { Nuvrel } from "./nuvrel.js";
export default Nuvrel;
