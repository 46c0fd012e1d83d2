// Validates a Swagger 2.0 document against the Swagger 2.0 schema and the format's own
// rules (unique operations, declared path parameters, ...). Prints the operations it found.
//   node validate.mjs <document.json>
import SwaggerParser from "@apidevtools/swagger-parser";

const file = process.argv[2];
try {
  const api = await SwaggerParser.validate(file);
  let operations = 0;
  for (const item of Object.values(api.paths)) {
    for (const method of ["get", "put", "post", "delete", "options", "head", "patch"]) {
      if (item[method]) operations++;
    }
  }
  console.log(`valid Swagger ${api.swagger} document "${api.info.title}": ${operations} operations`);
} catch (err) {
  console.error(`invalid: ${err.message}`);
  process.exit(1);
}
