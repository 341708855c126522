// Nuvrel as an ES module: `import { Nuvrel } from 'nuvrel'`. The plain script does the work
// (and defines window.Nuvrel, once); this module hands out the same object.
import './nuvrel.js';

export const Nuvrel = window.Nuvrel;
export default Nuvrel;
