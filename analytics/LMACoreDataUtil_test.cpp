/*
 * Checks the two built-in models against a table of entity, attribute, type and flags. It then
 * checks entity counts and order, the value class of "parameters", and the raw dictionary written
 * for the first attribute. Calling model() and oldModel() also shows that both descriptions parse,
 * since a failure would throw.
 */
#include "analytics/LMACoreDataUtil.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

using platform::Value;
using Type = platform::AttributeType;

TEST(LMACoreDataUtilTest, TheModelsHoldTheirEntitiesAndAttributes) {
  // One expected attribute; model points at the object model the lookup runs in.
  struct Row {
    const platform::ObjectModel* model;
    const char* entity;
    const char* attribute;
    Type type;
    bool indexed;
    bool optional;
  };
  const Row rows[] = {
      {&LMACoreDataUtil::model(), "LMAHit", "timestamp", Type::Date, true, true},
      {&LMACoreDataUtil::model(), "LMAHit", "parameters", Type::Transformable, false, true},
      {&LMACoreDataUtil::oldModel(), "LMAProperty", "name", Type::String, true, false},
      {&LMACoreDataUtil::oldModel(), "LMAProperty", "string", Type::String, false, true},
      {&LMACoreDataUtil::oldModel(), "LMAProperty", "number", Type::Integer64, false, true},
      {&LMACoreDataUtil::oldModel(), "LMAProperty", "lmaVersion", Type::String, true, false},
      {&LMACoreDataUtil::oldModel(), "LMAHit", "timestamp", Type::Date, true, false},
      {&LMACoreDataUtil::oldModel(), "LMAHit", "parametersData", Type::BinaryData, false, false},
      {&LMACoreDataUtil::oldModel(), "LMAHit", "dispatchUrl", Type::String, true, false},
      {&LMACoreDataUtil::oldModel(), "LMAHit", "lmaVersion", Type::String, true, false},
  };
  for (const auto& row : rows) {
    // Labels any failure with entity.attribute, so the failing row is named.
    SCOPED_TRACE(std::string(row.entity) + "." + row.attribute);
    const platform::EntityDescription* entity = row.model->entity(row.entity);
    // ASSERT ends the whole test, not only this row, before a null entity would be dereferenced.
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->managedObjectClassName, row.entity);
    const platform::AttributeDescription* attribute = entity->attribute(row.attribute);
    ASSERT_NE(attribute, nullptr);
    EXPECT_EQ(attribute->attributeType, row.type);
    EXPECT_EQ(attribute->indexed, row.indexed);
    EXPECT_EQ(attribute->optional, row.optional);
  }
  EXPECT_EQ(LMACoreDataUtil::model().entities.size(), 1u);
  // ASSERT, so that entities[0] below is never read from an empty vector.
  ASSERT_EQ(LMACoreDataUtil::oldModel().entities.size(), 2u);
  EXPECT_EQ(LMACoreDataUtil::oldModel().entities[0].name, "LMAProperty");
  EXPECT_EQ(LMACoreDataUtil::model().entities[0].attribute("parameters")->attributeValueClassName, "NSDictionary");
  // Pins the raw description: flags appear as booleans, the type appears as its integer code, and
  // there is no attributeValueClassName key.
  EXPECT_EQ(LMACoreDataUtil::modelDescription()["entities"][std::size_t{0}]["properties"][std::size_t{0}],
            Value::dictionary({{"name", "timestamp"}, {"attributeType", 900}, {"indexed", true}, {"optional", true}}));
}

}  // namespace
}  // namespace fv
