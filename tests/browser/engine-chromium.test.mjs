// The flows every engine must carry, in Chromium.
import { defineFlows } from "./lib/flows.mjs";

defineFlows("chromium");
