#include "analytics/LMACoreDataUtil.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

using platform::Value;
using Type = LMAAttributeType;

TEST(LMACoreDataUtilTest, TheModelsHoldTheirEntitiesAndAttributes) {
  struct Row {
    const LMAObjectModel* model;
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
    SCOPED_TRACE(std::string(row.entity) + "." + row.attribute);
    const LMAEntityDescription* entity = row.model->entity(row.entity);
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->managedObjectClassName, row.entity);
    const LMAAttributeDescription* attribute = entity->attribute(row.attribute);
    ASSERT_NE(attribute, nullptr);
    EXPECT_EQ(attribute->attributeType, row.type);
    EXPECT_EQ(attribute->indexed, row.indexed);
    EXPECT_EQ(attribute->optional, row.optional);
  }
  EXPECT_EQ(LMACoreDataUtil::model().entities.size(), 1u);
  ASSERT_EQ(LMACoreDataUtil::oldModel().entities.size(), 2u);
  EXPECT_EQ(LMACoreDataUtil::oldModel().entities[0].name, "LMAProperty");
  EXPECT_EQ(LMACoreDataUtil::model().entities[0].attribute("parameters")->attributeValueClassName, "NSDictionary");
  EXPECT_EQ(LMACoreDataUtil::modelDescription()["entities"][std::size_t{0}]["properties"][std::size_t{0}],
            Value::dictionary({{"name", "timestamp"}, {"attributeType", 900}, {"indexed", true}, {"optional", true}}));
}

TEST(LMACoreDataUtilTest, DescriptionsThatCannotBeTablesAreRefused) {
  auto withEntity = [](Value entity) { return Value::dictionary({{"entities", Value::array({std::move(entity)})}}); };
  auto entity = [](Value name, Value properties) {
    return Value::dictionary({{"name", std::move(name)}, {"properties", std::move(properties)}});
  };
  auto attribute = [](Value name, Value type) {
    return Value::dictionary({{"name", std::move(name)}, {"attributeType", std::move(type)}});
  };
  const struct {
    const char* name;
    Value description;
  } cases[] = {
      {"not a dictionary", Value::array()},
      {"unknown model key", Value::dictionary({{"entites", Value::array()}})},
      {"entity name with a quote", withEntity(entity("LMA\"Hit", Value::array()))},
      {"empty entity name", withEntity(entity("", Value::array()))},
      {"attribute name with a blank", withEntity(entity("E", Value::array({attribute("a b", 700)})))},
      {"attribute name starting with a digit", withEntity(entity("E", Value::array({attribute("1a", 700)})))},
      {"unknown attribute type", withEntity(entity("E", Value::array({attribute("a", 999)})))},
      {"attribute type as text", withEntity(entity("E", Value::array({attribute("a", "700")})))},
      {"repeated attribute", withEntity(entity("E", Value::array({attribute("a", 700), attribute("a", 300)})))},
      {"reserved attribute name", withEntity(entity("E", Value::array({attribute("rowId", 300)})))},
      {"unknown attribute key",
       withEntity(entity("E", Value::array({Value::dictionary({{"name", "a"}, {"transient", true}})})))},
      {"repeated entity",
       Value::dictionary({{"entities", Value::array({entity("E", Value::array()), entity("E", Value::array())})}})},
  };
  for (const auto& c : cases) {
    auto model = LMACoreDataUtil::modelWithDescription(c.description);
    EXPECT_FALSE(model) << c.name;
  }
  EXPECT_TRUE(LMACoreDataUtil::modelWithDescription(withEntity(entity("E", Value::array({attribute("a_1", 700)})))));
}

}  // namespace
}  // namespace fv
