// The page's scripts through TypeScript's checker (`tsc --noEmit --checkJs`),
// installed for the tests by ./setup (npm, test-only). Without it the check
// is skipped (exit 77), except on CI, where a missing checker is a failure.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tsc = path.join(here, "node_modules/typescript/bin/tsc");
if (!fs.existsSync(tsc)) {
  console.error("typecheck: TypeScript is not installed: run `npm install` in tests/ui (./setup does)");
  process.exit(process.env.CI ? 1 : 77);
}
const run = spawnSync(process.execPath, [tsc, "-p", path.join(here, "tsconfig.json")], { stdio: "inherit" });
process.exit(run.status ?? 1);
