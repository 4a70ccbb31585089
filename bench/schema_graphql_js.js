// graphql-js on the inputs the schema benchmark reads, for its ratios: buildSchema of the
// schema language, buildClientSchema of the introspection answer (its JSON parsed too, as
// the C++ side reads its JSON), and 100 times parse + validate of one document.
// Usage: node schema_graphql_js.js SDL_FILE JSON_FILE DOCUMENT
// Prints "NAME MILLISECONDS" lines, the mean of one run of each.
'use strict';
const fs = require('fs');
const path = require('path');
const {createRequire} = require('module');

const sandboxRequire = createRequire(path.join(__dirname, '..', 'sandbox', 'package.json'));
const graphql = sandboxRequire('graphql');

const [sdlFile, jsonFile, document] = process.argv.slice(2);
const sdl = fs.readFileSync(sdlFile, 'utf8');
const json = fs.readFileSync(jsonFile, 'utf8');

// The mean time of one call of f over at least 0.5 s, after a first call.
function mean(f) {
  f();
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 0.5e9) {
    f();
    ++runs;
    elapsed = Number(process.hrtime.bigint() - start);
  }
  return elapsed / runs / 1e6;
}

const schema = graphql.buildSchema(sdl);
const errors = graphql.validate(schema, graphql.parse(document));
if (errors.length > 0) throw new Error(`the document is not valid: ${errors[0].message}`);
console.log(`buildSchema ${mean(() => graphql.buildSchema(sdl))}`);
console.log(`buildClientSchema ${mean(() => {
  const answer = JSON.parse(json);
  graphql.buildClientSchema(answer.data ?? answer);
})}`);
console.log(`validate100 ${mean(() => {
  for (let i = 0; i < 100; i++) graphql.validate(schema, graphql.parse(document));
})}`);
