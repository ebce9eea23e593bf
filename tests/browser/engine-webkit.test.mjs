// The flows every engine must carry, in WebKitGTK.
import { defineFlows } from "./lib/flows.mjs";

defineFlows("webkit");
