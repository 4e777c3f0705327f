/*
 * Builds the answer to rpc.discover, an OpenRPC description of the server's methods as one JSON
 * tree. Small helpers turn C strings and brace lists into schema, parameter and error objects;
 * methods() and schemas() write out the two tables with them, and openrpc_document() joins the
 * tables. The tables meet only through names: a "$ref" from ref() must match a key set in
 * schemas(), and nothing here checks that. Both are written by hand rather than derived from the
 * handlers, so a change to a handler's parameters or result has to be repeated here.
 */
#include "server/web/rpc/openrpc_document.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace orvo::server::rpc {

namespace {

using core::json::Value;

// The smallest schema: type("string") gives {"type": "string"}. The other helpers take such a
// value and wrap or extend it.
Value type(const char* t) { return Value{{"type", t}}; }
// Adds a format to the type, as in {"format": "date-time", "type": "string"}. The value on the
// wire is still a plain string; the format tells a client how to read it.
Value formatted(const char* t, const char* format) { return Value{{"format", format}, {"type", t}}; }
// Points at a component by name: ref("Page") gives {"$ref": "#/components/schemas/Page"}. The name
// is not looked up, so a misspelt one still builds and leaves a reference that a client cannot
// resolve.
Value ref(const char* name) { return Value{{"$ref", std::string("#/components/schemas/") + name}}; }
Value array_of(Value items) { return Value{{"items", std::move(items)}, {"type", "array"}}; }
// Takes the schema by value, so the description lands on a copy and the caller's schema stays as
// it was. An existing description is replaced.
Value with_description(Value schema, const char* description) {
  schema["description"] = description;
  return schema;
}

// One property of an object_of schema. The name is a borrowed pointer, which is enough because the
// list is read within the call that receives it.
struct Prop {
  const char* name;
  Value schema;
};

// object {k: S, ...}: properties without "required".
Value object_of(std::initializer_list<Prop> props) {
  // Starts as an object rather than null, so that an empty list still gives "properties": {}. The
  // elements of an initializer_list are const, which is why each schema is copied into the tree
  // and not moved.
  Value properties = Value::object();
  for (const auto& p : props) properties[p.name] = p.schema;
  return Value{{"properties", std::move(properties)}, {"type", "object"}};
}

// A component object schema: properties with descriptions, and "required".
struct DescribedProp {
  // Serves as the key under "properties". A name given twice in one list would leave only the
  // later entry, since the assignment replaces the earlier one.
  const char* name;
  Value schema;
  const char* description;  // null: none
};

// The required names and the properties are two separate lists that are not compared, so renaming
// a property means changing both. With {"id"} and the properties id and title, the result demands
// id and merely allows title.
Value component(std::initializer_list<const char*> required, std::initializer_list<DescribedProp> props) {
  Value properties = Value::object();
  for (const auto& p : props) {
    // A null description leaves the schema untouched. That suits references and arrays whose
    // component already explains itself, and avoids an empty "description" member.
    properties[p.name] = p.description != nullptr ? with_description(p.schema, p.description) : p.schema;
  }
  Value req = Value::array();
  for (const char* r : required) req.push_back(r);
  Value out{{"properties", std::move(properties)}, {"type", "object"}};
  // The member is left out when no name is required, as in the parts that all_of adds to a base;
  // JSON Schema draft 4 does not allow an empty "required" array.
  if (!req.empty()) out["required"] = std::move(req);
  return out;
}

// One parameter of a full_method entry. The description must not be null here, because it goes
// into the tree without the null test that component() makes.
struct Param {
  const char* name;
  Value schema;
  bool required;
  const char* description;
};

// A documented error: the code a client compares and the text that goes with it. It describes an
// answer and plays no part in producing one.
struct Error {
  int code;
  const char* message;
};

// Builds a method entry that carries descriptions and an error list, in contrast to short_method.
// The argument order matters: name, summary, description, result_name and result_description are
// all const char*, so the compiler accepts two of them swapped.
Value full_method(const char* name, const char* summary, const char* description, std::initializer_list<Param> params,
                  const char* result_name, const char* result_description, Value result_schema,
                  std::initializer_list<Error> errors) {
  // An explicit array, so a method without parameters shows "params": [] and not null; OpenRPC
  // demands the member. Entries keep the order of the list, which OpenRPC takes as the order for
  // passing by position.
  Value ps = Value::array();
  for (const auto& p : params) {
    ps.push_back(Value{{"description", p.description}, {"name", p.name}, {"required", p.required}, {"schema", p.schema}});
  }
  Value es = Value::array();
  for (const auto& e : errors) es.push_back(Value{{"code", e.code}, {"message", e.message}});
  return Value{{"description", description},
               {"errors", std::move(es)},
               {"name", name},
               {"params", std::move(ps)},
               {"result", Value{{"description", result_description}, {"name", result_name}, {"schema", std::move(result_schema)}}},
               {"summary", summary}};
}

// A parameter without a description, for short_method. Unlike Param it has nothing after required,
// so an entry moved between the two kinds of method must gain or lose its text.
struct ShortParam {
  const char* name;
  Value schema;
  bool required;
};

// The result of each docs method that submits a job. The job_id is a string here and in the
// parameter of docs.jobStatus, so a client can hand it back unchanged.
Value job_ref() { return object_of({{"job_id", type("string")}}); }

// Builds an entry without "description" and "errors"; what a caller has to know goes into the
// summary. The texts are copied into the tree before the call returns, so the summary may point
// into a temporary string.
Value short_method(const char* name, const char* summary, std::initializer_list<ShortParam> params,
                   const char* result_name, Value result_schema) {
  Value ps = Value::array();
  for (const auto& p : params) ps.push_back(Value{{"name", p.name}, {"required", p.required}, {"schema", p.schema}});
  return Value{{"name", name},
               {"params", std::move(ps)},
               {"result", Value{{"name", result_name}, {"schema", std::move(result_schema)}}},
               {"summary", summary}};
}

// -32603 is the code that JSON-RPC 2.0 reserves for internal errors.
constexpr Error kInternal{-32603, "Internal error"};
// The code is shared: collections.getPage and collections.getImage list -32000 for a missing page
// or image as well, so there the message, not the code, tells the cases apart.
constexpr Error kCollectionNotFound{-32000, "Collection not found"};

// Entries appear in the document in the order they are pushed. Those up to rpc.discover use
// full_method, and the docs.* entries after it use short_method.
Value methods() {
  Value m = Value::array();
  // Neither path nor gitUrl is marked required, since the flag of a single parameter cannot say
  // "one of these two". The rule stands in the description and in the text of the -32602 error
  // instead.
  m.push_back(full_method(
      "collections.scan", "Scan for collections from a path or git repository",
      "Discovers available collections from either a local filesystem path or a git repository URL. Either 'path' or "
      "'gitUrl' must be provided.",
      {{"path", type("string"), false, "Local filesystem path to scan for collections"},
       {"gitUrl", type("string"), false, "Git repository URL to clone and scan"},
       {"reset", type("boolean"), false, "Reset and clear existing collections from this source"},
       {"pull", type("boolean"), false, "Pull latest changes from git repository"}},
      "scanResult", "Result of scanning for collections", ref("ScanResult"),
      {{-32602, "Invalid params - either path or gitUrl must be provided"}, {-32004, "Git operation failed"}, kInternal}));
  // The result is the array itself, whereas libraries.list wraps its array in an object. A client
  // has to unpack the two differently.
  m.push_back(full_method("collections.list", "List all available collections",
                          "Returns an array of all discovered collections with basic information.", {}, "collections",
                          "Array of collections", array_of(ref("Collection")), {kInternal}));
  m.push_back(full_method("collections.get", "Get detailed information about a collection",
                          "Retrieves complete details for a specific collection including metadata and page summaries.",
                          {{"name", type("string"), true, "Name of the collection"}}, "collectionDetail",
                          "Detailed collection information", ref("CollectionDetail"), {kCollectionNotFound, kInternal}));
  m.push_back(full_method(
      "collections.process", "Process collection for Q&A and embeddings",
      "Processes a collection to extract Q&A pairs and generate embeddings. This operation can be long-running.",
      {{"name", type("string"), true, "Name of the collection to process"},
       {"force", type("boolean"), false, "Force reprocessing even if already processed"},
       {"generateEmbeddings", type("boolean"), false, "Generate embeddings for Q&A pairs"}},
      "processingResult", "Result of processing the collection", ref("ProcessingResult"),
      {kCollectionNotFound, {-32001, "Processing error"}, {-32003, "Vector store error"}, kInternal}));
  m.push_back(full_method("collections.getPages", "Get all pages in a collection",
                          "Returns array of all pages in a collection with their content and metadata.",
                          {{"name", type("string"), true, "Name of the collection"}}, "pages", "Array of pages",
                          array_of(ref("Page")), {kCollectionNotFound, kInternal}));
  // The collection is named by "collection" here and in collections.getImage, while the calls that
  // take only a collection, such as collections.getPages, use "name".
  m.push_back(full_method("collections.getPage", "Get a specific page from a collection",
                          "Returns detailed information for a specific page including full content.",
                          {{"collection", type("string"), true, "Name of the collection"},
                           {"pageId", type("string"), true, "ID of the page"}},
                          "pageDetail", "Detailed page information", ref("PageDetail"),
                          {kCollectionNotFound, {-32000, "Page not found"}, kInternal}));
  m.push_back(full_method("collections.getImage", "Get image metadata from a collection",
                          "Returns metadata for a specific image in a collection.",
                          {{"collection", type("string"), true, "Name of the collection"},
                           {"imageId", type("string"), true, "ID of the image"}},
                          "image", "Image metadata", ref("Image"),
                          {kCollectionNotFound, {-32000, "Image not found"}, kInternal}));
  m.push_back(full_method("collections.getMetadata", "Get metadata for a collection",
                          "Returns key-value metadata associated with a collection.",
                          {{"name", type("string"), true, "Name of the collection"}}, "metadata", "Collection metadata",
                          ref("Metadata"), {kCollectionNotFound, kInternal}));
  // The metadata parameter uses the same open Metadata schema that collections.getMetadata
  // returns, so what was read can be sent back in the same form.
  m.push_back(full_method("collections.putMetadata", "Update metadata for a collection",
                          "Sets or updates key-value metadata for a collection. Returns success status.",
                          {{"name", type("string"), true, "Name of the collection"},
                           {"metadata", ref("Metadata"), true, "Metadata object with key-value pairs"}},
                          "success", "Whether metadata was updated successfully", type("boolean"),
                          {kCollectionNotFound, {-32002, "Invalid metadata format"}, kInternal}));
  m.push_back(full_method("server.health", "Server health check",
                          "Returns current server status, uptime, and connection information.", {}, "healthStatus",
                          "Server health status", ref("HealthStatus"), {kInternal}));
  // The log list sits in an object under "logs". The handler in library_methods.cpp answers with
  // an empty array there, which fits this schema.
  m.push_back(full_method(
      "admin.logs.get", "Get operation logs",
      "Returns recent operation logs with optional filtering by operation type and status. Useful for troubleshooting "
      "search performance and server operations.",
      {{"limit", type("integer"), false, "Maximum number of log entries to return (default: 100)"},
       {"operation", type("string"), false,
        "Filter by operation type: search, scan, export, index, process, get_page, get_image, embedder_call"},
       {"status", type("string"), false, "Filter by status: started, in_progress, completed, failed"}},
      "logsResult", "Object containing array of log entries", object_of({{"logs", array_of(ref("LogEntry"))}}),
      {kInternal}));
  // Only ok is listed, yet the handler also sends a message. That still fits, because object_of
  // does not close the object and JSON Schema admits unlisted members by default.
  m.push_back(full_method("admin.logs.clear", "Clear all operation logs",
                          "Removes all entries from the operation log buffer.", {}, "clearResult", "Confirmation",
                          object_of({{"ok", type("boolean")}}), {kInternal}));
  m.push_back(full_method("libraries.list", "List all libraries",
                          "Returns all available libraries with their book counts and display names.", {},
                          "librariesResult", "Object containing array of libraries",
                          object_of({{"libraries", array_of(ref("Library"))}}), {kInternal}));
  // 404 lies outside the range from -32768 to -32000 that JSON-RPC reserves, so it is the
  // application's own code and cannot be mistaken for a protocol error.
  m.push_back(full_method("libraries.get", "Get library details",
                          "Returns detailed information about a specific library including its books.",
                          {{"name", type("string"), true, "Library name/identifier"}}, "libraryDetail",
                          "Library detail with books", ref("LibraryDetail"), {{404, "Library not found"}, kInternal}));
  m.push_back(full_method(
      "books.scan", "Scan for book definitions",
      "Scans a local path for book TOML configuration files and OrvoScript ebook directories (ebooks/<name>/*.orvo).",
      {{"path", type("string"), false, "Local filesystem path to scan (defaults to configured books directory)"}},
      "scanResult", "Discovered book definitions",
      object_of({{"path", type("string")}, {"books", array_of(ref("BookDefinition"))}, {"count", type("integer")}}),
      {{404, "Path not found"}, kInternal}));
  // The items are declared as plain objects, which leaves their members open: a client generated
  // from this document gets no field names for them.
  m.push_back(full_method("books.export", "List exported books", "Lists currently exported books, optionally filtered by name.",
                          {{"name", type("string"), false, "Optional book name to filter"}}, "exportResult",
                          "Exported book information",
                          object_of({{"exported", array_of(type("object"))}, {"count", type("integer")}}), {kInternal}));
  m.push_back(full_method(
      "books.reindex", "Re-index books for search",
      "Re-indexes a specific book or all books. Use force=true to regenerate all embeddings.",
      {{"name", type("string"), false, "Optional book name to re-index (all books if omitted)"},
       {"force", type("boolean"), false, "Force regeneration of all embeddings (default: false)"}},
      "reindexResult", "Re-indexing results",
      object_of({{"books", array_of(type("object"))},
                 {"errors", array_of(type("string"))},
                 {"count", type("integer")},
                 {"duration", type("number")}}),
      {kInternal}));
  // The result is spelled out in place instead of using the Page component: it has a book and a
  // page member and no id, and none of its members is marked required.
  m.push_back(full_method("books.getPage", "Get page content",
                          "Returns the full content and metadata of a specific page in a book.",
                          {{"book", type("string"), true, "Book name/identifier"},
                           {"page", type("string"), true, "Page name or path"}},
                          "pageContent", "Page with content",
                          object_of({{"book", type("string")},
                                     {"page", type("string")},
                                     {"title", type("string")},
                                     {"pageNumber", type("integer")},
                                     {"content", type("string")},
                                     {"path", type("string")}}),
                          {{404, "Book or page not found"}, {-32602, "Missing parameters"}}));
  // The result is typed as a bare object, so the document does not have to contain a schema of
  // itself.
  m.push_back(full_method("rpc.discover", "Get OpenRPC schema",
                          "Returns the complete OpenRPC specification for this API. Used for automatic client "
                          "generation and API discovery.",
                          {}, "openrpcSchema", "OpenRPC 1.3.2 specification", type("object"), {kInternal}));

  // Begins with a space because it is appended to a finished sentence. It is a std::string and not
  // a literal so that + can join it to literals on either side.
  const std::string poll = " Returns the orvo_proc job id as a string; poll via docs.jobStatus.";
  // The pointer from c_str() leads into a temporary that lives to the end of this whole statement,
  // long enough for short_method to copy the text. Storing the pointer in a variable first would
  // leave it dangling.
  m.push_back(short_method(
      "docs.new", ("Submit a orvo_proc job that scaffolds and builds a new Docusaurus site." + poll).c_str(),
      {{"name", type("string"), true}, {"path", type("string"), false}, {"force", type("boolean"), false}}, "jobRef",
      job_ref()));
  // Both parameters are optional because either one can name the source; only the "or" in the
  // summary tells the caller so.
  m.push_back(short_method("docs.generate",
                           ("Submit a orvo_proc job that builds a Docusaurus site from an existing orvoscript path or "
                            "book id." + poll).c_str(),
                           {{"path", type("string"), false}, {"book_id", type("string"), false}}, "jobRef", job_ref()));
  m.push_back(short_method(
      "docs.installTemplate",
      ("Submit a orvo_proc job that installs the Docusaurus template at the given build path." + poll).c_str(),
      {{"path", type("string"), true}, {"reset", type("boolean"), false}}, "jobRef", job_ref()));
  m.push_back(short_method(
      "docs.updateTemplate",
      ("Submit a orvo_proc job that updates the Docusaurus template at the given build path." + poll).c_str(),
      {{"path", type("string"), true}}, "jobRef", job_ref()));
  // The shared sentence sits in the middle here, so the text after it needs its own leading space:
  // "... via docs.jobStatus. On completion, ...".
  m.push_back(short_method("docs.build",
                           ("Submit a orvo_proc job that builds the Docusaurus static site at the given build path." +
                            poll + " On completion, docs.jobStatus surfaces output_path = <path>/build.")
                               .c_str(),
                           {{"path", type("string"), true}}, "jobRef", job_ref()));
  // Written out without the shared polling sentence, because this job does not finish by itself:
  // the caller has to learn how to stop it and that no output_path will come.
  m.push_back(short_method(
      "docs.dev",
      "Submit a long-running orvo_proc job that starts the Docusaurus dev server at the given build path. Returns the "
      "orvo_proc job id as a string. The dev server runs until the caller stops it by calling orvo_proc's job.cancel "
      "JSON-RPC with the returned job_id -- there is no separate docs.devStop. docs.jobStatus does not surface "
      "output_path for this method.",
      {{"path", type("string"), true}, {"host", type("string"), false}, {"port", type("integer"), false}}, "jobRef",
      job_ref()));
  m.push_back(short_method(
      "docs.publish",
      "Submit a orvo_proc job that publishes the built Docusaurus site at the given build path to the production rsync "
      "destination. The `name` parameter is used as the rsync destination's site_name. Reads the rsync password from "
      "the RSYNCD_SECRET env var on the server. Returns the orvo_proc job id as a string; poll via docs.jobStatus. "
      "docs.jobStatus does not surface output_path for this method (the side-effect is a remote rsync push, not a "
      "local directory).",
      {{"path", type("string"), true}, {"name", type("string"), true}}, "jobRef", job_ref()));
  // The path means something else here than in docs.publish: a source path or URL instead of a
  // build directory. The parameter lists of the two look the same, so the summary has to carry the
  // difference.
  m.push_back(short_method(
      "docs.publishDev",
      "Submit a orvo_proc job that publishes the built Docusaurus site to its orvoscript-defined dev rsync "
      "destinations. The `path` parameter is a orvoscript path or URL (different from docs.publish, which takes a "
      "build directory). The handler loads the DocSite from orvoscript, overrides the site name with the `name` "
      "parameter, and rsyncs to destinations configured via `!!site.publish_dev` directives. If the orvoscript has no "
      "`!!site.publish_dev` directive, falls back to a single default destination using `name` as the site_name. "
      "Reads the rsync password from the RSYNCD_SECRET env var. Returns the orvo_proc job id; poll via "
      "docs.jobStatus. docs.jobStatus does not surface output_path for this method.",
      {{"path", type("string"), true}, {"name", type("string"), true}}, "jobRef", job_ref()));
  // The state schema is built by hand since type() cannot carry an enum. No result member is
  // marked required, so output_path and error may be absent, as docs.dev and the publish methods
  // announce for output_path.
  m.push_back(short_method(
      "docs.jobStatus",
      "Poll the status of a orvo_proc-backed docs generation job. job_id must be the numeric orvo_proc job id (as a "
      "string).",
      {{"job_id", type("string"), true}}, "jobStatus",
      object_of({{"state", Value{{"enum", {"pending", "running", "done", "failed"}}, {"type", "string"}}},
                 {"output_path", type("string")},
                 {"error", type("string")}})));
  return m;
}

// Extends a component: a value must satisfy the base and the extra part together. CollectionDetail
// thus keeps the four required members of Collection and adds two optional ones. The base must
// stay open: with "additionalProperties": false it would reject the very members that the extra
// part adds.
Value all_of(const char* base, Value extra) { return Value{{"allOf", Value::array({ref(base), std::move(extra)})}}; }

// The keys are the names that ref() uses, so renaming one means changing each reference to it. The
// order of the assignments is free, because a reference is only text: CollectionDetail names
// PageSummary before that key is set.
Value schemas() {
  Value s = Value::object();
  s["Collection"] = component(
      {"name", "path", "pageCount", "processed"},
      {{"name", type("string"), "Unique identifier and name of the collection"},
       {"path", type("string"), "Filesystem path to the collection"},
       {"pageCount", type("integer"), "Total number of pages in the collection"},
       {"processed", type("boolean"), "Whether collection has been processed for Q&A and embeddings"},
       {"createdAt", formatted("string", "date-time"), "ISO-8601 timestamp when collection was created"},
       {"updatedAt", formatted("string", "date-time"), "ISO-8601 timestamp when collection was last updated"}});
  s["CollectionDetail"] =
      all_of("Collection", component({}, {{"metadata", ref("Metadata"), nullptr},
                                          {"pages", array_of(ref("PageSummary")), nullptr}}));
  // Only collections is required, so a client must be ready for an answer without errors or
  // warnings.
  s["ScanResult"] = component({"collections"}, {{"collections", array_of(ref("Collection")), nullptr},
                                                {"errors", array_of(type("string")), nullptr},
                                                {"warnings", array_of(type("string")), nullptr}});
  s["Page"] = component({"id", "title", "pageNumber", "path", "content"},
                        {{"id", type("string"), "Unique page identifier"},
                         {"title", type("string"), "Page title"},
                         {"pageNumber", type("integer"), "Page number within the collection"},
                         {"path", type("string"), "Path to the page file"},
                         {"content", type("string"), "Page content in markdown or HTML format"},
                         {"metadata", ref("Metadata"), nullptr},
                         {"images", array_of(type("string")), "Array of image IDs embedded in the page"}});
  // Repeats members of Page instead of building on it, because allOf can only add demands: a
  // summary based on Page would still have to carry the required content.
  s["PageSummary"] = component({"id", "title", "pageNumber", "path"},
                               {{"id", type("string"), "Unique page identifier"},
                                {"title", type("string"), "Page title"},
                                {"pageNumber", type("integer"), "Page number within the collection"},
                                {"path", type("string"), "Path to the page file"},
                                {"imageCount", type("integer"), "Number of images embedded in the page"}});
  // The additions are all optional, so an object that satisfies Page satisfies PageDetail too.
  s["PageDetail"] = all_of("Page", component({}, {{"collection", type("string"), "Collection this page belongs to"},
                                                  {"contentHash", type("string"), "Content hash for change detection"},
                                                  {"qaCount", type("integer"),
                                                   "Number of Q&A pairs extracted from this page"}}));
  s["Image"] = component({"id", "filename", "url", "path", "mimeType", "width", "height"},
                         {{"id", type("string"), "Unique image identifier"},
                          {"filename", type("string"), "Image filename"},
                          {"url", formatted("string", "uri"), "Full URL to the image"},
                          {"path", type("string"), "Filesystem path to the image"},
                          {"mimeType", type("string"), "MIME type (e.g., 'image/png', 'image/jpeg')"},
                          {"width", type("integer"), "Image width in pixels"},
                          {"height", type("integer"), "Image height in pixels"},
                          {"fileSize", type("integer"), "File size in bytes"}});
  // The three counts are required even when they are zero, while embeddingsGenerated and duration
  // may be missing. The duration is in seconds and may have a fraction, unlike the whole
  // milliseconds of LogEntry.
  s["ProcessingResult"] = component({"collection", "processed", "unchanged", "errors"},
                                    {{"collection", type("string"), "Name of the processed collection"},
                                     {"processed", type("integer"), "Number of pages that were processed"},
                                     {"unchanged", type("integer"), "Number of pages that were unchanged"},
                                     {"errors", type("integer"), "Number of pages with errors"},
                                     {"embeddingsGenerated", type("integer"), "Number of embeddings generated"},
                                     {"duration", type("number"), "Processing duration in seconds"}});
  // Written by hand because component() has no way to set additionalProperties. Any member of any
  // type is accepted, so putting a typed member here would bind each schema that refers to
  // Metadata.
  s["Metadata"] = Value{{"additionalProperties", true}, {"description", "Flexible key-value metadata object"},
                        {"type", "object"}};
  // The health handler writes exactly the six required members and leaves out the optional
  // details. Its text is assembled by hand in library_methods.cpp, so a member renamed here must
  // be renamed there as well.
  s["HealthStatus"] = component(
      {"status", "uptime", "startTime", "version", "collectionsCount", "embedderConnected"},
      {{"status", Value{{"enum", {"ok", "degraded", "down"}}, {"type", "string"}}, "Current server status"},
       {"uptime", type("integer"), "Server uptime in seconds"},
       {"startTime", formatted("string", "date-time"), "ISO-8601 timestamp of server start time"},
       {"version", type("string"), "Version of the tervane server"},
       {"collectionsCount", type("integer"), "Number of collections currently loaded"},
       {"embedderConnected", type("boolean"), "Embedder connectivity status"},
       {"details", ref("Metadata"), "Additional status details"}});
  // The timestamp is an integer in milliseconds, whereas Collection and HealthStatus give their
  // times as date-time strings; a client needs two ways of reading time.
  s["LogEntry"] = component(
      {"id", "timestamp", "operation", "status", "message"},
      {{"id", type("integer"), "Unique log entry ID"},
       {"timestamp", type("integer"), "Unix timestamp in milliseconds"},
       {"operation", type("string"),
        "Operation type: search, scan, export, index, process, get_page, get_image, embedder_call"},
       {"status", type("string"), "Operation status: started, in_progress, completed, failed"},
       {"namespace", type("string"), "Namespace the operation ran in"},
       {"message", type("string"), "Human-readable description"},
       {"duration_ms", type("integer"), "Duration in milliseconds (0 for started events)"},
       {"metadata", type("object"), "Additional operation-specific metadata"}});
  // These three members are what libraries.list writes for each library, with a bookCount of 0 for
  // one that has no book folders.
  s["Library"] = component({"name", "displayName", "bookCount"},
                           {{"name", type("string"), "Library identifier"},
                            {"displayName", type("string"), "Human-readable library name"},
                            {"bookCount", type("integer"), "Number of books in this library"}});
  // Each book is described by three members only, while the libraries.get handler sends more, such
  // as title and author. They are permitted because the item schema is not closed, but a generated
  // client will not know them.
  s["LibraryDetail"] = component(
      {"name", "displayName", "bookCount", "totalPages", "books"},
      {{"name", type("string"), "Library identifier"},
       {"displayName", type("string"), "Human-readable library name"},
       {"bookCount", type("integer"), "Number of books"},
       {"totalPages", type("integer"), "Total pages across all books"},
       {"books",
        array_of(object_of({{"name", type("string")}, {"pageCount", type("integer")}, {"imageCount", type("integer")}})),
        nullptr}});
  s["BookDefinition"] = component({"name", "path"}, {{"name", type("string"), "Book name from TOML"},
                                                     {"path", type("string"), "Path to TOML file"},
                                                     {"title", type("string"), "Book title"},
                                                     {"pageCount", type("integer"), "Number of defined pages"},
                                                     {"scanCount", type("integer"), "Number of scan entries"}});
  return s;
}

}  // namespace

// Builds the whole tree anew on each call and returns it by value, so a caller may change its
// copy, and calls from several threads share nothing.
Value openrpc_document() {
  // Two versions stand here: "openrpc" is that of the specification the document follows, and the
  // one under "info" is that of the described API. The result text of rpc.discover repeats 1.3.2,
  // so a move to another specification version touches both places.
  return Value{
      {"components", Value{{"schemas", schemas()}}},
      {"info", Value{{"contact", Value{{"name", "Tervane Team"}}},
                     {"description",
                      "OpenRPC API for managing document collections, Q&A extraction, and vector embeddings"},
                     {"license", Value{{"name", "MIT"}}},
                     {"title", "Tervane Collections API"},
                     {"version", "0.1.0"}}},
      {"methods", methods()},
      {"openrpc", "1.3.2"},
      {"servers", Value::array({Value{{"name", "Local Development"}, {"url", "http://localhost:8080"}}})},
  };
}

}  // namespace orvo::server::rpc
