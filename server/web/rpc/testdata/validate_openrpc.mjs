// Validates an OpenRPC document against the official meta-schema.
// Usage: node validate_openrpc.mjs <folder with node_modules> <document.json>
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const require = createRequire(path.join(path.resolve(process.argv[2]), "package.json"));
const load = (name) => {
  const m = require(name);
  return m.default ?? m;
};
const Ajv = load("ajv");
const addFormats = load("ajv-formats");
const metaSchema = structuredClone(load("@open-rpc/meta-schema"));
const jsonSchemaMeta = load("@json-schema-tools/meta-schema");

// ajv compiles the meta-schema only without its $schema and with the JSON
// Schema meta-schema it refers to under both of its ids.
delete metaSchema.$schema;
const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
for (const id of ["https://meta.json-schema.tools/", "https://meta.json-schema.tools"]) {
  const copy = structuredClone(jsonSchemaMeta);
  delete copy.$schema;
  copy.$id = id;
  ajv.addSchema(copy, id);
}
const validate = ajv.compile(metaSchema);
const doc = JSON.parse(readFileSync(process.argv[3], "utf8"));
if (!validate(doc)) {
  console.error(JSON.stringify(validate.errors, null, 2));
  process.exit(1);
}
console.log("valid");
