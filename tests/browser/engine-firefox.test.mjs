// The flows every engine must carry, in Firefox ESR.
import { defineFlows } from "./lib/flows.mjs";

defineFlows("firefox");
